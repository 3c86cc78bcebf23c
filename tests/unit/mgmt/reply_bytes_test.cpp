// The management server's hand-built reply bytes held against what the HTTP library's serializer
// writes for the same reply: status lines, header order, framing headers, HEAD, event streams.
#define BOOST_BEAST_SEPARATE_COMPILATION
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "daemon/mgmt/core/server.hpp"

namespace brenvo {
namespace {

namespace bhttp = boost::beast::http;
using mgmt::Response;
using mgmt::wire::ReplyForm;

template <class Fields>
void insert_reply_headers(Fields& fields, const Response& r) {
  for (const auto& [name, value] : r.headers) fields.insert(name, value);
}

// Everything the library's serializer gives for the message, or only its head.
std::string serialized(const bhttp::response<bhttp::string_body>& res, bool head_only) {
  bhttp::response_serializer<bhttp::string_body> sr{res};
  sr.split(head_only);
  std::string out;
  boost::beast::error_code ec;
  while (!(head_only ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      const std::string bytes = boost::beast::buffers_to_string(buffers);
      out += bytes;
      sr.consume(bytes.size());
    });
    if (ec) throw boost::system::system_error(ec);
  }
  return out;
}

// The library's bytes for the reply, set up as the server once handed it to the library (the head
// of a HEAD reply or an event stream went through an empty body's serializer: the head's bytes do
// not depend on the body type, so one serializer serves every form here).
std::string library_bytes(const Response& r, ReplyForm form, bool keep_alive, unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  insert_reply_headers(res, r);
  if (form == ReplyForm::whole) {
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return serialized(res, false);
  }
  if (form == ReplyForm::head) {
    res.content_length(r.body.size());
    res.keep_alive(keep_alive);
  } else {
    res.chunked(form == ReplyForm::stream);
    res.keep_alive(form == ReplyForm::stream ? false : keep_alive);
  }
  return serialized(res, true);
}

// The library's bytes less one line: it framed a 1xx, 204 or 304 reply with "Content-Length: 0",
// which HTTP forbids on 1xx and 204 and which on 304 would claim the resource empty. The server
// has always left it out of those replies.
std::string expected_bytes(const Response& r, ReplyForm form, bool keep_alive, unsigned version) {
  std::string out = library_bytes(r, form, keep_alive, version);
  constexpr std::string_view kZeroLength = "Content-Length: 0\r\n\r\n";
  if (form == ReplyForm::whole && !mgmt::wire::body_allowed(r.status) && out.ends_with(kZeroLength)) {
    out.replace(out.size() - kZeroLength.size(), kZeroLength.size(), "\r\n");
  }
  return out;
}

// What the server writes: the head, then the body where the form and status carry one.
std::string server_bytes(const Response& r, ReplyForm form, bool keep_alive, unsigned version) {
  std::string out;
  mgmt::wire::append_reply_head(out, r, form, keep_alive, version);
  if (form == ReplyForm::whole && mgmt::wire::body_allowed(r.status)) out += r.body;
  return out;
}

Response make_reply(unsigned status, mgmt::Headers headers, std::string body = {}) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

struct ReplyCase {
  const char* what;
  Response response;
  ReplyForm form;
  bool keep_alive;
  unsigned version;
};

TEST(MgmtReplyBytes, HandBuiltHeadsMatchTheLibrary) {
  const mgmt::Headers json{{"content-type", "application/json"}};
  const mgmt::Headers cors{{"access-control-allow-origin", "http://localhost"},
                           {"vary", "Origin"},
                           {"allow", "GET,HEAD,PUT"}};
  const mgmt::Headers sse{{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  const std::vector<ReplyCase> cases = {
      {"200 keep-alive 1.1", make_reply(200, json, R"({"ok":true})"), ReplyForm::whole, true, 11},
      {"200 closing 1.1", make_reply(200, json, R"({"ok":true})"), ReplyForm::whole, false, 11},
      {"200 keep-alive 1.0", make_reply(200, json, "{}"), ReplyForm::whole, true, 10},
      {"200 closing 1.0", make_reply(200, json, "{}"), ReplyForm::whole, false, 10},
      {"404 empty", make_reply(404, {}), ReplyForm::whole, false, 11},
      {"400 error text", make_reply(400, {{"content-type", "text/plain; charset=utf-8"}}, "bad"), ReplyForm::whole,
       true, 11},
      {"413 from the reader", make_reply(413, {}), ReplyForm::whole, false, 11},
      {"201 Chinese body", make_reply(201, json, "{\"m\":\"账号\"}"), ReplyForm::whole, true, 11},
      {"204 preflight", make_reply(204, cors), ReplyForm::whole, true, 11},
      {"204 closing 1.0", make_reply(204, cors), ReplyForm::whole, false, 10},
      {"304", make_reply(304, {{"etag", "\"x\""}}), ReplyForm::whole, true, 11},
      {"100", make_reply(100, {}), ReplyForm::whole, true, 11},
      {"101", make_reply(101, {{"upgrade", "x"}}), ReplyForm::whole, false, 11},
      {"501 not implemented", make_reply(501, json, "{}"), ReplyForm::whole, true, 11},
      {"unknown status", make_reply(499, {}, "x"), ReplyForm::whole, true, 11},
      {"duplicates kept together", make_reply(200, {{"vary", "Origin"}, {"content-type", "text/csv"}, {"Vary", "Accept"},
                                               {"x-a", "1"}, {"vary", "Cookie"}},
                                         "a,b"),
       ReplyForm::whole, true, 11},
      {"blanks around values", make_reply(200, {{"x-pad", " \tv 1\t "}, {"x-empty", "  "}}, "b"), ReplyForm::whole, true, 11},
      {"handler content-length", make_reply(200, {{"content-length", "99"}, {"x-a", "1"}}, "abc"), ReplyForm::whole, true,
       11},
      {"handler content-length on 204", make_reply(204, {{"Content-Length", "5"}}), ReplyForm::whole, true, 11},
      {"handler chunked", make_reply(200, {{"transfer-encoding", "chunked"}}, "abc"), ReplyForm::whole, true, 11},
      {"handler close when closing", make_reply(200, {{"connection", "close"}}, "abc"), ReplyForm::whole, false, 11},
      {"handler close when kept", make_reply(200, {{"connection", "close"}}, "abc"), ReplyForm::whole, true, 11},
      {"HEAD 200", make_reply(200, json, R"({"ok":true})"), ReplyForm::head, true, 11},
      {"HEAD 200 closing", make_reply(200, json, "{}"), ReplyForm::head, false, 11},
      {"HEAD 1.0 keep-alive", make_reply(200, json, "{}"), ReplyForm::head, true, 10},
      {"HEAD 204", make_reply(204, cors), ReplyForm::head, true, 11},
      {"HEAD 404", make_reply(404, {}), ReplyForm::head, false, 10},
      {"HEAD handler content-length", make_reply(200, {{"content-length", "1"}}, "abcd"), ReplyForm::head, true, 11},
      {"stream 1.1", make_reply(200, sse), ReplyForm::stream, true, 11},
      {"stream 1.1 closing", make_reply(200, sse), ReplyForm::stream, false, 11},
      {"stream 1.0", make_reply(200, sse), ReplyForm::stream, true, 10},
      {"stream with CORS", make_reply(200, [&] {
                                   auto h = sse;
                                   h.insert(h.end(), cors.begin(), cors.end());
                                   return h;
                                 }()),
       ReplyForm::stream, true, 11},
      {"HEAD of a stream", make_reply(200, sse), ReplyForm::stream_head, true, 11},
      {"HEAD of a stream closing", make_reply(200, sse), ReplyForm::stream_head, false, 11},
      {"HEAD of a stream 1.0", make_reply(200, sse), ReplyForm::stream_head, true, 10},
      {"HEAD of a stream 1.0 closing", make_reply(200, sse), ReplyForm::stream_head, false, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_bytes(c.response, c.form, c.keep_alive, c.version),
              expected_bytes(c.response, c.form, c.keep_alive, c.version))
        << c.what;
  }
  // One spelled out, so that a fault shared by both sides still shows.
  EXPECT_EQ(server_bytes(make_reply(204, cors), ReplyForm::whole, false, 11),
            "HTTP/1.1 204 No Content\r\naccess-control-allow-origin: http://localhost\r\nvary: Origin\r\n"
            "allow: GET,HEAD,PUT\r\nConnection: close\r\n\r\n");
}

TEST(MgmtReplyBytes, ChunkFramesMatchTheLibrary) {
  for (const std::size_t size : {1u, 15u, 16u, 255u, 256u, 4096u, 70000u}) {
    const std::string frame(size, 'e');
    std::string ours;
    mgmt::wire::append_chunk_size(ours, frame.size());
    ours += frame + "\r\n";
    EXPECT_EQ(ours, boost::beast::buffers_to_string(bhttp::make_chunk(boost::asio::buffer(frame)))) << size;
  }
  EXPECT_EQ(std::string(mgmt::wire::kLastChunk), boost::beast::buffers_to_string(bhttp::make_chunk_last()));
}

// The library refused such a reply with an exception, which ended the connection without an answer;
// the server now sends the status and leaves the body out.
TEST(MgmtReplyBytes, BodyOnBodilessStatusIsLeftOut) {
  for (const unsigned status : {100u, 204u, 304u}) {
    const Response with_body = make_reply(status, {{"x-a", "1"}}, "dropped");
    const Response without = make_reply(status, {{"x-a", "1"}});
    EXPECT_EQ(server_bytes(with_body, ReplyForm::whole, true, 11),
              expected_bytes(without, ReplyForm::whole, true, 11))
        << status;
  }
}

}  // namespace
}  // namespace brenvo
