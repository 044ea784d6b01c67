/*
 * HTTP and TLS inspection: header values as the parser takes them, the
 * class a response or a request earns, and the server name of a ClientHello.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packets.h"
#include "zet/classify/classify.h"

namespace
{

// Runs hand-made payloads through the HTTP and TLS matchers and, beside them, the parsers they
// depend on, so a wrong class can be told from a wrongly read value. Each payload is wrapped in a
// packet summary whose ports and direction make it a response, a request or a ClientHello. The
// matchers return whether they decided and give the class through out, which can be set even
// without a match. No state is shared between the tests.
struct http_case {
        const char *name;
        pkt::bytes payload;
        const char *length, *type;
        u32 prio;
};

TEST(Inspect, HttpResponses)
{
        // The rows keep a pointer into v63, so it has to outlive the table.
        const std::string v64(64, 'x'), v63(63, 'x');
        // A length of 8 or more characters gives 6 even for text, and 7 characters give 4, so a
        // long body outweighs its type. The parser skips two bytes after the header name, which is
        // why a missing space costs the value its first letter. Values of 64 characters are
        // shortened to 63 and longer ones are ignored, leaving an earlier value in place. A
        // shorter later value must not keep the tail of the one before.
        const http_case cases[] = {
            {"9-char length, text",
             pkt::http_response({"Content-Length: 123456789", "Content-Type: text/html"}),
             "123456789", "text/html", 6},
            {"7-char length, text",
             pkt::http_response({"Content-Type: text/html", "Content-Length: 1234567"}), "1234567",
             "text/html", 4},
            {"2-char length, text type",
             pkt::http_response({"Content-Length: 42", "Content-Type: text/plain"}), "42",
             "text/plain", 2},
            {"video type", pkt::http_response({"Content-Type: video/mp4", "Content-Length: 512"}),
             "512", "video/mp4", 4},
            {"octet stream, short",
             pkt::http_response({"Content-Type: application/octet-stream", "Content-Length: 1"}),
             "1", "application/octet-stream", 6},
            {"no headers", pkt::http_response({"Server: x"}), "", "", 4},
            {"image", pkt::http_response({"Content-Type: image/png"}), "", "image/png", 2},
            {"script", pkt::http_response({"Content-Type: application/javascript"}), "",
             "application/javascript", 2},
            {"other type", pkt::http_response({"Content-Type: application/json"}), "",
             "application/json", 4},
            {"lower-case second word",
             pkt::http_response({"Content-type: text/css", "Content-length: 12"}), "12", "text/css",
             2},
            {"no space after the colon", pkt::http_response({"Content-Type:text/html"}), "",
             "ext/html", 4},
            {"all lower case", pkt::http_response({"content-type: text/html"}), "", "", 4},
            {"later header wins, scratch cleared",
             pkt::http_response(
                 {"Content-Type: application/xhtml+xml", "Content-Length: 99", "Content-Type: te"}),
             "99", "te", 4},
            {"found in the body too",
             pkt::http_response({"Content-Type: text/html"}, "Content-Length: 12345678\r\n"),
             "12345678", "text/html", 6},
            {"64-char value kept to 63", pkt::http_response({"Content-Type: " + v64}), "",
             v63.c_str(), 4},
            {"65-char value not taken",
             pkt::http_response({"Content-Type: text/a", "Content-Type: " + v64 + "y"}), "",
             "text/a", 2},
            {"value cut by the end", pkt::text("HTTP/1.1 200 OK\r\nContent-Type: text/html"), "",
             "", 4},
            {"name cut by the end", pkt::text("HTTP/1.1 200 OK\r\nContent-Typ"), "", "", 4},
        };
        for (const http_case &hc : cases) {
                struct tbq_http_info info;
                // A header that is absent then compares as an empty string.
                memset(&info, 0, sizeof(info));
                // With no spare bytes behind the payload, a memory checker can notice a read past
                // its end.
                pkt::bytes exact = hc.payload; /* an allocation of exactly the payload */
                tbq_parse_http_info(exact.data(), (s32)exact.size(), &info);
                EXPECT_STREQ(info.content_length, hc.length) << hc.name;
                EXPECT_STREQ(info.content_type, hc.type) << hc.name;

                struct tbq_ct_info ct = pkt::summary(IPPROTO_TCP, 80, 40000, exact);
                u32 out = 0;
                // Every response here counts as a match, even one without headers, which falls
                // back to class 4.
                EXPECT_EQ(tbq_match_http_flow(&ct, 1, &out), 1u) << hc.name;
                EXPECT_EQ(out, hc.prio) << hc.name;
        }
}

TEST(Inspect, HeaderValue)
{
        const pkt::bytes p = pkt::text("Content-Type: abc\r\n");
        char out[TBQ_HTTP_VALUE_LEN] = {};
        EXPECT_EQ(tbq_get_http_header_value(p.data(), p.data() + p.size(), "Content-Type", out), 1);
        EXPECT_STREQ(out, "abc");
        /* An empty value is a value. */
        const pkt::bytes e = pkt::text("Content-Type: \r\n");
        char none[TBQ_HTTP_VALUE_LEN] = {};
        // The return value, not the text, tells an empty value from a missing one.
        EXPECT_EQ(tbq_get_http_header_value(e.data(), e.data() + e.size(), "Content-Type", none),
                  1);
        EXPECT_STREQ(none, "");
        /* The skipped two bytes may lie past the end. */
        const pkt::bytes s = pkt::text("Content-Type:");
        // The name takes 12 bytes and the colon the 13th, so skipping two lands at 14 in a 13-byte
        // payload. The answer must be not found, without reading there.
        EXPECT_EQ(tbq_get_http_header_value(s.data(), s.data() + s.size(), "Content-Type", out), 0);
}

struct get_case {
        const char *name;
        pkt::bytes payload;
        u32 match;
};

TEST(Inspect, GetRequests)
{
        // The extension may stand anywhere in the request line, in lower case only. The search
        // stops at the carriage return, so a host name with .mp4 in it does not count, and a
        // request without a carriage return is not matched at all.
        const get_case cases[] = {
            {"mp4", pkt::http_get("/v/clip.mp4"), 1},
            {"flv in the path", pkt::http_get("/live.flv/index"), 1},
            {"f4v", pkt::http_get("/a.f4v?x=1"), 1},
            {"capitals", pkt::http_get("/CLIP.FLV"), 0},
            {"page", pkt::http_get("/index.html"), 0},
            {"extension only after the request line", pkt::http_get("/i", "cdn.mp4.example"), 0},
            {"no carriage return", pkt::text("GET /clip.mp4 HTTP/1.1\n\n"), 0},
            {"post", pkt::text("POST /clip.mp4 HTTP/1.1\r\n\r\n"), 0},
        };
        for (const get_case &gc : cases) {
                pkt::bytes exact = gc.payload;
                struct tbq_ct_info ct = pkt::summary(IPPROTO_TCP, 40000, 80, exact);
                u32 out = 0;
                EXPECT_EQ(tbq_match_http_flow(&ct, 0, &out), gc.match) << gc.name;
                // Without a match out keeps the 0 it was given, unlike the TLS matcher, which
                // leaves 2.
                EXPECT_EQ(out, gc.match ? 4u : 0u) << gc.name;
        }
}

struct tls_case {
        const char *name;
        pkt::bytes payload;
        // What tbq_parse_https_info returns when called directly: 1 for a name found, even an
        // empty one, and -1 for none.
        s32 found;
        std::string server_name;
        u32 match, out;
};

// Changes the low byte of the record version in its own copy; the payload must hold at least three
// bytes.
pkt::bytes with_version(pkt::bytes b, u8 minor)
{
        b[2] = minor;
        return b;
}

TEST(Inspect, TlsServerName)
{
        // 190 + 13 = 203 characters. Only the first 127 are stored, all of them the letter a, so
        // the listed ending is lost and the name does not match.
        const std::string long_name = std::string(190, 'a') + ".akamaihd.net";
        /* Offset 6 looks like a server_name extension whose first name has length 0. */
        const pkt::bytes zero_len = {0x16, 0x03, 0x01, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x10,
                                     0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
        // A host also matches as the tail of a longer name. A name that ends exactly at the end of
        // the payload is not taken; at least one byte must follow it. The record with version 3.3
        // holds a listed host and still does not match.
        const tls_case cases[] = {
            {"other host", pkt::tls_client_hello("www.example.org"), 1, "www.example.org", 0, 2},
            {"qq video", pkt::tls_client_hello("video.qq.com"), 1, "video.qq.com", 1, 4},
            {"host as a tail", pkt::tls_client_hello("edge-7.cdn.akamaihd.net"), 1,
             "edge-7.cdn.akamaihd.net", 1, 4},
            {"long name kept to 127", pkt::tls_client_hello(long_name), 1, long_name.substr(0, 127),
             0, 2},
            {"name ends the payload", pkt::tls_client_hello("video.qq.com", false), -1, "", 0, 2},
            {"empty name", zero_len, 1, "", 0, 2},
            {"short handshake", pkt::bytes{0x16, 0x03, 0x01, 0, 0, 0, 0, 0, 5}, -1, "", 0, 2},
            {"record version 3.3", with_version(pkt::tls_client_hello("video.qq.com"), 0x03), 1, "",
             0, 2},
            {"two bytes", pkt::bytes{0x16, 0x03}, -1, "", 0, 2},
        };
        for (const tls_case &tc : cases) {
                pkt::bytes exact = tc.payload;
                struct tbq_ct_info ct = pkt::summary(IPPROTO_TCP, 40000, 443, exact);
                u32 out = 0;
                EXPECT_EQ(tbq_match_https_flow(&ct, 0, &out), tc.match) << tc.name;
                EXPECT_EQ(out, tc.out) << tc.name;
                // Skips the name checks for payloads too short to have a version byte and for the
                // 3.3 record, so the found column of those rows is never compared.
                if (tc.payload.size() >= 3 && tc.payload[2] == 0x01) {
                        EXPECT_EQ(ct.server_name, tc.server_name) << tc.name;
                        // Removes the name the matcher stored, so the direct call starts from an
                        // empty field.
                        memset(ct.server_name, 0, sizeof(ct.server_name));
                        EXPECT_EQ(tbq_parse_https_info(&ct), tc.found) << tc.name;
                }
        }
}

/* A ClientHello cut at every length yields the name only once it lies wholly inside. */
TEST(Inspect, CutClientHello)
{
        const std::string name = "x.video.qq.com";
        const pkt::bytes hello = pkt::tls_client_hello(name);
        const size_t name_end = hello.size() - 4; /* a 4-byte extension follows the name */
        // The cut at name_end holds the whole name and still fails; name_end + 1 is the first
        // length that matches. Every shorter cut, down to a single byte, leaves class 2.
        for (size_t len = 1; len <= hello.size(); len++) {
                pkt::bytes cut(hello.begin(), hello.begin() + len);
                struct tbq_ct_info ct = pkt::summary(IPPROTO_TCP, 40000, 443, cut);
                u32 out = 0;
                EXPECT_EQ(tbq_match_https_flow(&ct, 0, &out), len > name_end ? 1u : 0u) << len;
                EXPECT_EQ(out, len > name_end ? 4u : 2u) << len;
        }
}

TEST(Inspect, ServerNameList)
{
        u32 out = 0;
        EXPECT_EQ(tbq_get_prio_by_server_name(nullptr, &out), 0u);
        EXPECT_EQ(tbq_get_prio_by_server_name("", &out), 0u);
        // The end of a listed host is not enough: video.qq.com matches in the test above, but
        // qq.com alone does not.
        EXPECT_EQ(tbq_get_prio_by_server_name("qq.com", &out), 0u);
        // A failed lookup leaves out alone, so the 2 seen for unmatched TLS packets is set by the
        // matcher and not by the list.
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(tbq_get_prio_by_server_name(tbq_server_name_list[1], &out), 1u);
        EXPECT_EQ(out, 4u);
}

} // namespace
