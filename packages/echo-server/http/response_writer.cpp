#include "http/response_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http/connection.hpp"
#include "http/date.hpp"
#include "http/token.hpp"

namespace http {
namespace {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string_view findValue(const std::vector<Header::Field>& fields, std::string_view name, bool& found) {
  for (const auto& f : fields)
    if (f.name == name) {
      found = true;
      return f.value;
    }
  found = false;
  return {};
}

}  // namespace

void ResponseWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  header_.freeze();
}

asio::awaitable<std::error_code> ResponseWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowed(status_)) co_return std::make_error_code(std::errc::operation_not_permitted);
  if (error_) co_return error_;
  // Like a buffered writer: a write that does not fit leaves at once,
  // straight from the caller's bytes when nothing is buffered.
  while (data.size() > kBufferSize - buffer_.size()) {
    if (buffer_.empty()) {
      if (auto ec = co_await emit(data)) co_return ec;
      co_return std::error_code{};
    }
    size_t take = kBufferSize - buffer_.size();
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (auto ec = co_await emit(buffer_)) co_return ec;
    buffer_.clear();
  }
  buffer_.append(data);
  co_return std::error_code{};
}

asio::awaitable<std::error_code> ResponseWriter::emit(std::string_view data) {
  bool first = !headWritten_;
  if (first) co_await buildHeadBlock(false);
  if (discardBody_) {
    if (first) error_ = co_await conn_.send({head_});
    co_return error_;
  }
  std::array<char, 24> sizeLine;
  std::string_view size;
  if (chunking_) {
    auto r = std::to_chars(sizeLine.data(), sizeLine.data() + 16, data.size(), 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    size = std::string_view(sizeLine.data(), r.ptr - sizeLine.data());
  }
  error_ = co_await conn_.send({first ? std::string_view(head_) : std::string_view(), size, data,
                                chunking_ ? std::string_view("\r\n") : std::string_view()});
  co_return error_;
}

asio::awaitable<void> ResponseWriter::finish() {
  if (status_ == 0) writeHeader(200);
  if (!headWritten_) {
    // The usual reply: head and body in one system call, with no coroutine
    // below this one unless something has to wait.
    HeadPlan plan = planHead(true);
    bool tooLargeToDrain = false;
    if (conn_.bodyNeedsSettling()) tooLargeToDrain = co_await conn_.settleBodyBeforeReply();
    writeHead(plan, tooLargeToDrain);
    Connection::Parts parts{head_, discardBody_ ? std::string_view() : std::string_view(buffer_)};
    if (!conn_.sendNow(parts, error_)) error_ = co_await conn_.send(parts);
    co_return;
  }
  if (error_) co_return;
  if (!buffer_.empty() && !discardBody_) {
    co_await emit(buffer_);
    buffer_.clear();
  }
  if (chunking_ && !error_) error_ = co_await conn_.send({"0\r\n\r\n"});
}

void ResponseWriter::formatHead(const std::vector<Header::Field>& fields, bool dropHandlerConnection,
                                bool noFraming, bool addLength, std::string_view connection) {
  auto skipped = [&](const Header::Field& f) {
    return (!f.literal && !isToken(f.name)) || (dropHandlerConnection && f.name == "Connection") ||
           (noFraming && (f.name == "Content-Length" || f.name == "Transfer-Encoding"));
  };
  // Size everything first, then copy: one allocation, no per-piece appends.
  std::string_view reason = reasonPhrase(status_);
  std::array<char, 16> statusDigits;
  std::string_view code(
      statusDigits.data(),
      std::to_chars(statusDigits.data(), statusDigits.data() + 16, status_).ptr - statusDigits.data());
  std::array<char, 24> lengthDigits;
  std::string_view length;
  if (addLength) {
    auto r = std::to_chars(lengthDigits.data(), lengthDigits.data() + lengthDigits.size(), buffer_.size());
    length = std::string_view(lengthDigits.data(), r.ptr - lengthDigits.data());
  }
  bool handlerDate = false;
  size_t size = 9 + code.size() + 1 + (reason.empty() ? 12 + code.size() : reason.size()) + 2 + 2;
  for (const auto& f : fields) {
    if (skipped(f)) continue;
    handlerDate |= f.name == "Date";
    size += f.name.size() + 2 + f.value.size() + 2;
  }
  std::string_view date = handlerDate ? std::string_view() : httpDate();
  if (!handlerDate) size += 6 + date.size() + 2;
  if (addLength) size += 16 + length.size() + 2;
  if (!connection.empty()) size += 12 + connection.size() + 2;
  if (chunking_) size += 28;

  head_.resize(size);
  char* p = head_.data();
  auto put = [&](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put(req_.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  put(code);
  put(" ");
  if (reason.empty()) {
    put("status code ");
    put(code);
  } else {
    put(reason);
  }
  put("\r\n");
  for (const auto& f : fields) {
    if (skipped(f)) continue;
    put(f.name);
    put(": ");
    if (f.literal) {
      put(f.value);
      put("\r\n");
      continue;
    }
    // Line ends inside a value become spaces; whitespace at the ends goes.
    std::string_view v = f.value;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && ws(v.back())) v.remove_suffix(1);
    char* start = p;
    put(v);
    for (char* q = start; q < p; ++q)
      if (*q == '\r' || *q == '\n') *q = ' ';
    put("\r\n");
  }
  if (!handlerDate) {
    put("Date: ");
    put(date);
    put("\r\n");
  }
  if (addLength) {
    put("Content-Length: ");
    put(length);
    put("\r\n");
  }
  if (!connection.empty()) {
    put("Connection: ");
    put(connection);
    put("\r\n");
  }
  if (chunking_) put("Transfer-Encoding: chunked\r\n");
  put("\r\n");
  head_.resize(p - head_.data());
}

// The header block is built in two synchronous halves around the one step
// that may wait: dealing with an unread request body.
ResponseWriter::HeadPlan ResponseWriter::planHead(bool final) {
  HeadPlan plan;
  headWritten_ = true;
  plan.isHead = req_.method == "HEAD";
  plan.allowed = bodyAllowed(status_);
  discardBody_ = plan.isHead || !plan.allowed;

  auto& fields = header_.frozenFields();
  findValue(fields, "Content-Length", plan.handlerCL);
  findValue(fields, "Transfer-Encoding", plan.handlerTE);
  plan.noFraming = status_ == 204;  // a 204 never carries framing headers
  if (plan.noFraming) plan.handlerCL = plan.handlerTE = false;
  plan.connectionValue = findValue(fields, "Connection", plan.handlerConnection);

  plan.addLength =
      final && !plan.handlerTE && !plan.handlerCL && plan.allowed && (!plan.isHead || !buffer_.empty());
  plan.knownLength = plan.addLength || plan.handlerCL;

  if (!req_.atLeast11()) {
    if (conn_.wantsHttp10KeepAlive() && (plan.isHead || plan.knownLength || !plan.allowed))
      plan.keepAlive10 = true;
    else
      conn_.setCloseAfterReply();
  }
  if (plan.handlerConnection && hasToken(plan.connectionValue, "close")) conn_.setCloseAfterReply();
  if (conn_.unreadContinueBody()) conn_.setCloseAfterReply();
  plan.final = final;
  return plan;
}

void ResponseWriter::writeHead(const HeadPlan& plan, bool tooLargeToDrain) {
  if (!plan.final && plan.allowed && !plan.isHead && !plan.knownLength && !plan.handlerTE) {
    if (req_.atLeast11())
      chunking_ = true;
    else
      conn_.setCloseAfterReply();  // the close marks the end of the body
  }

  std::string_view connection;
  bool dropHandlerConnection = false;
  if (tooLargeToDrain) {
    dropHandlerConnection = true;
    connection = "close";
  } else if (conn_.closeAfterReply()) {
    if (!(plan.handlerConnection && hasToken(plan.connectionValue, "close"))) {
      dropHandlerConnection = true;
      if (req_.atLeast11()) connection = "close";
    }
  } else if (plan.keepAlive10 && !plan.handlerConnection) {
    connection = "keep-alive";
  }

  // Sorting the sent fields in place is harmless: order has no meaning in
  // the map itself.
  auto& fields = header_.frozenFields();
  sortByName(fields.begin(), fields.end());
  formatHead(fields, dropHandlerConnection, plan.noFraming, plan.addLength, connection);
}

asio::awaitable<void> ResponseWriter::buildHeadBlock(bool final) {
  HeadPlan plan = planHead(final);
  bool tooLargeToDrain = false;
  if (conn_.bodyNeedsSettling()) tooLargeToDrain = co_await conn_.settleBodyBeforeReply();
  writeHead(plan, tooLargeToDrain);
}

}  // namespace http
