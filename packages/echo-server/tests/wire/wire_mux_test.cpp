// The multiplexer's own replies (redirects of unclean paths, the "*" target,
// CONNECT to an authority) and route matching, byte for byte on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/wire_client.hpp"

namespace {

using wire::Client;
using wire::echoReply;
using wire::masked;
using wire::maskedDoc;
using wire::TestServer;

// What the connection does after the reply.
enum class After { StaysOpen, Closes };

struct Case {
  std::string request;
  // The masked reply. In an echo reply "<n>" stands for the length of the
  // document, whose timestamp and client port vary in width.
  std::string reply;
  After after = After::StaysOpen;
  bool head = false;  // a HEAD request: the reply has no body
};

// An echo reply's Content-Length line as `comparable` leaves it.
constexpr std::string_view kEchoLength = "Content-Length: <n>\r\n";

// The masked reply, with the echo document's length put back as "<n>".
std::string comparable(const std::string& reply) {
  std::string m = masked(reply);
  if (m.find("\r\nContent-Type: application/json\r\n") == std::string::npos) return m;
  std::string length = wire::contentLengthOf(reply);
  if (size_t at = m.find(length); at != std::string::npos) m.replace(at, length.size(), kEchoLength);
  return m;
}

void run(const std::vector<Case>& cases) {
  TestServer server;
  for (const Case& k : cases) {
    Client c(server.port());
    c.send(k.request);
    EXPECT_EQ(comparable(c.readResponse(k.head)), k.reply) << k.request;
    if (k.after == After::Closes) {
      EXPECT_TRUE(c.closedByPeer()) << k.request;
    } else {
      EXPECT_TRUE(wire::servesGet(c)) << "after " << k.request;
    }
  }
}

TEST(WireMux, OwnReplies) {
  run({
      // Redirects of unclean paths: the query is kept, no CORS header.
      {"GET //echo?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /echo?x=1\r\n"
       "Date: <date>\r\n"
       "Content-Length: 45\r\n"
       "\r\n"
       "<a href=\"/echo?x=1\">Temporary Redirect</a>.\n\n"},
      {"GET //echo?a=1&b=2 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /echo?a=1&b=2\r\n"
       "Date: <date>\r\n"
       "Content-Length: 53\r\n"
       "\r\n"
       "<a href=\"/echo?a=1&amp;b=2\">Temporary Redirect</a>.\n\n"},
      {"HEAD //echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /echo\r\n"
       "Date: <date>\r\n"
       "\r\n",
       After::StaysOpen, true},
      {"POST /api/../echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Location: /echo\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      // A preflight to an unclean path gets the redirect, not the 204.
      {"OPTIONS //echo HTTP/1.1\r\nHost: x\r\nOrigin: http://a\r\nAccess-Control-Request-Method: PUT\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Location: /echo\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"GET /echo/./ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /echo/\r\n"
       "Date: <date>\r\n"
       "Content-Length: 42\r\n"
       "\r\n"
       "<a href=\"/echo/\">Temporary Redirect</a>.\n\n"},
      {"GET /.. HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /\r\n"
       "Date: <date>\r\n"
       "Content-Length: 37\r\n"
       "\r\n"
       "<a href=\"/\">Temporary Redirect</a>.\n\n"},
      // Absolute form with nothing after the authority: the empty path cleans to "/".
      {"GET http://127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /\r\n"
       "Date: <date>\r\n"
       "Content-Length: 37\r\n"
       "\r\n"
       "<a href=\"/\">Temporary Redirect</a>.\n\n"},
      // Bytes above 127 are escaped in Location only; the anchor keeps them.
      {"GET //\xC3\xA9 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /%c3%a9\r\n"
       "Date: <date>\r\n"
       "Content-Length: 39\r\n"
       "\r\n"
       "<a href=\"/\xC3\xA9\">Temporary Redirect</a>.\n\n"},
      // A bare "?" is dropped; an apostrophe is HTML-escaped in the anchor.
      {"GET //it's? HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /it's\r\n"
       "Date: <date>\r\n"
       "Content-Length: 45\r\n"
       "\r\n"
       "<a href=\"/it&#39;s\">Temporary Redirect</a>.\n\n"},
      // Handler headers, then Date, Content-Length and Connection.
      {"GET //echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Location: /echo\r\n"
       "Date: <date>\r\n"
       "Content-Length: 41\r\n"
       "Connection: close\r\n"
       "\r\n"
       "<a href=\"/echo\">Temporary Redirect</a>.\n\n",
       After::Closes},
      // Escaped dots are no dot segments.
      {"GET /%2e%2e/echo HTTP/1.1\r\nHost: x\r\n\r\n",
       echoReply(kEchoLength, maskedDoc("\"method\":\"GET\",\"url\":\"/%2e%2e/echo\",\"path\":\"/../echo\","
                                        "\"headers\":{},\"query\":{}"))},
      // The "*" target.
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"
       "Connection: close\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n",
       After::Closes},
      {"GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n",
       After::Closes},
      // CONNECT: an authority finds no route; a path is taken as it stands.
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n"
       "Date: <date>\r\n"
       "Content-Length: 19\r\n"
       "\r\n"
       "404 page not found\n"},
      {"CONNECT //echo HTTP/1.1\r\nHost: x\r\n\r\n",
       echoReply(kEchoLength, maskedDoc("\"method\":\"CONNECT\",\"url\":\"//echo\",\"path\":\"//echo\","
                                        "\"headers\":{},\"query\":{}"))},
  });
}

TEST(WireMux, UncleanPathsRedirectToTheCleanedPath) {
  std::vector<Case> cases;
  struct Redirect {
    std::string path, location;
  };
  for (const Redirect& r : std::vector<Redirect>{{"//echo", "/echo"},
                                                 {"/./echo", "/echo"},
                                                 {"/api/../echo", "/echo"},
                                                 {"/echo/.", "/echo"},
                                                 {"//echo//", "/echo/"},
                                                 {"/../", "/"},
                                                 {"/../echo", "/echo"},
                                                 {"/a/b/../../api//echo", "/api/echo"},
                                                 {"//echo?q=%zz&r", "/echo?q=%zz&r"}})
    cases.push_back({"DELETE " + r.path + " HTTP/1.1\r\nHost: x\r\n\r\n",
                     "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + r.location +
                         "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"});
  run(cases);
}

TEST(WireMux, CleanPathsReachTheEchoWithCors) {
  std::vector<Case> cases;
  struct Clean {
    std::string target, path;
  };
  for (const Clean& k : std::vector<Clean>{{"/", "/"},
                                           {"/echo", "/echo"},
                                           {"/api/echo", "/api/echo"},
                                           {"/ECHO", "/ECHO"},
                                           {"/echo/", "/echo/"},
                                           {"/api/echo/", "/api/echo/"},
                                           {"/a/b/", "/a/b/"},
                                           {"/%65cho", "/echo"},
                                           {"/api%2Fecho", "/api/echo"},
                                           {"/%2e/echo", "/./echo"}})
    cases.push_back(
        {"GET " + k.target + " HTTP/1.1\r\nHost: x\r\n\r\n",
         echoReply(kEchoLength, maskedDoc("\"method\":\"GET\",\"url\":\"" + k.target + "\",\"path\":\"" +
                                          k.path + "\",\"headers\":{},\"query\":{}"))});
  run(cases);
}

TEST(WireMux, EveryMethodReachesTheEcho) {
  std::vector<Case> cases;
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "PURGE", "get", "Options"})
    for (std::string target : {"/", "/echo", "/api/echo", "/nowhere/at/all"})
      cases.push_back(
          {method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
           echoReply(kEchoLength, maskedDoc("\"method\":\"" + method + "\",\"url\":\"" + target +
                                            "\",\"path\":\"" + target + "\",\"headers\":{},\"query\":{}"))});
  run(cases);
}

}  // namespace
