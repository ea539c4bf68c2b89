// Large request bodies on the wire: held in memory or spilled to a file,
// sent with a declared length or chunked, and echoed byte for byte as one
// chunk (or up to the close for HTTP/1.0), escaped slice by slice.
#include <gtest/gtest.h>

#include <string>

#include "json/escape.hpp"
#include "wire/wire_client.hpp"

namespace {

using namespace std::chrono_literals;
using wire::Client;
using wire::masked;
using wire::TestServer;

// Escapes, multi-byte and broken UTF-8 and HTML-escaped bytes, repeated with
// a period that does not divide the escaper's slices, so every kind of
// sequence lands on a slice edge somewhere.
std::string awkwardBody(size_t size) {
  const std::string unit =
      "ab\"\\c\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80<&\x01\xff\xe2\x80\xa8z\n\xc3\x80\x80\x80\x80\x80";
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  // A valid sequence followed by stray continuation bytes, up to and past
  // the first slice's end (8 KiB).
  s.replace(8188, 6, "\xc3\x80\x80\x80\x80\x80");
  return s;
}

std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 3000) {
    std::string piece = body.substr(at, 3000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(WireBodies, LargeBodiesAreEchoedExactlyFromMemoryOrFile) {
  struct Case {
    const char* name;
    size_t budget;
    bool chunkedRequest;
    bool http10;
  };
  const Case cases[] = {
      {"in memory, declared length", 64 << 20, false, false},
      {"in memory, chunked", 64 << 20, true, false},
      {"spilled, declared length", 64 << 10, false, false},
      {"spilled, chunked", 64 << 10, true, false},
      {"spilled, HTTP/1.0 until the close", 64 << 10, false, true},
  };
  const std::string body = awkwardBody(300 << 10);
  std::string escaped(json::escapedRoom(body.size()), '\0');
  escaped.resize(static_cast<size_t>(json::writeEscaped(escaped.data(), body) - escaped.data()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = wire::echoSettings();
    settings.bodyMemoryBudget = c.budget;
    TestServer server(settings);
    Client client(server.port());
    std::string head = std::string("POST /echo ") + (c.http10 ? "HTTP/1.0" : "HTTP/1.1") + "\r\nHost: x\r\n";
    head += c.chunkedRequest ? "Transfer-Encoding: chunked\r\n"
                             : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    client.send(head + "\r\n" + (c.chunkedRequest ? chunked(body) : body));
    const std::string members =
        std::string("\"method\":\"POST\",\"url\":\"/echo\",\"path\":\"/echo\",\"headers\":{") +
        (c.chunkedRequest ? "" : "\"Content-Length\":\"" + std::to_string(body.size()) + "\"") +
        "},\"query\":{},\"body\":\"" + escaped + "\"";

    std::string reply = c.http10 ? client.readToEnd(10s) : client.readResponse(false, 10s);
    size_t headEnd = reply.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string doc = reply.substr(headEnd + 4);
    if (c.http10) {
      EXPECT_EQ(masked(reply.substr(0, headEnd + 4)), wire::echoReply("", "", "HTTP/1.0 200 OK"));
    } else {
      EXPECT_EQ(masked(reply.substr(0, headEnd + 4)), wire::echoReply("Transfer-Encoding: chunked\r\n", ""));
      // Exactly one data chunk holding the whole document, then the last chunk.
      size_t sizeEnd = doc.find("\r\n");
      ASSERT_NE(sizeEnd, std::string::npos);
      size_t size = std::stoul(doc.substr(0, sizeEnd), nullptr, 16);
      ASSERT_EQ(doc.size(), sizeEnd + 2 + size + 2 + 5);
      EXPECT_EQ(doc.substr(sizeEnd + 2 + size), "\r\n0\r\n\r\n");
      doc = doc.substr(sizeEnd + 2, size);
    }
    EXPECT_TRUE(masked(doc) == wire::maskedDoc(members)) << "the echoed document differs";
  }
}

}  // namespace
