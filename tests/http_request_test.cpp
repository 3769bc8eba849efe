// HTTP request contexts: module state, URL splitting and the exact bytes of
// the composed requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "osal_scripted.h"
#include "scripted_turns.h"
#include "qx_stack_http.h"
#include "test_support.h"

namespace {

const std::string kAccept = "Accept: */*,application/vnd.wap.mms-message,text/html\r\n";
const std::string kUserAgent = "User-Agent: VRN-WIN K410/WAP2.0 Profile/MIDP-2.0 Configuration/CLDC-1.1\r\n";
const std::string kProfile = "Profile: http://uaprof.vrn-mobile.com/mobile/uaprof/VRN-K410.xml\r\n";
const std::string kLanguage = "Accept-Language: en\r\n";
const std::string kDefaultHeaders = kAccept + kUserAgent + kProfile + kLanguage;

std::string unread(const MemBuffer *b) {
    return std::string(reinterpret_cast<const char *>(b->data) + b->readPos, b->length - b->readPos);
}

std::string compose(HttpCtx *ctx) {
    EXPECT_EQ(fnQXStack_Http_PrepareQuest(ctx), 0);
    return unread(ctx->sendBuf);
}

class HttpRequest : public ::testing::Test {
protected:
    void SetUp() override {
        osal_script::reset();
        ASSERT_EQ(fnQXStack_Http_Init(), 0);
    }
    void TearDown() override {
        fnQXStack_Http_Finalize();
        EXPECT_EQ(osal_script::sockets_open(), 0);
    }
    rrtest::LeakCheck leaks_;
};

// ---------------------------------------------------------------- module state

TEST_F(HttpRequest, InitSeedsTheFourDefaultsOnceAndFinalizeDropsThem) {
    const QXList *list = fnQXStack_Http_HeaderList();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> names;
    for (const QXListNode *n = list->head; n; n = n->next) names.push_back(static_cast<QXHeaderEntry *>(n->item)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "User-Agent", "Profile", "Accept-Language"}));
    EXPECT_STREQ(fnQXStack_Http_GetHeader("Profile"), "http://uaprof.vrn-mobile.com/mobile/uaprof/VRN-K410.xml");
    EXPECT_NE(std::strstr(fnQXStack_Http_GetHeader("Profile"), "/mobile/uaprof/VRN-K410.xml"), nullptr);

    // A second init keeps the store as it is (values overwritten by a transaction stay).
    fnQXStack_Http_SetHeader("User-Agent", "Host UA");
    EXPECT_EQ(fnQXStack_Http_Init(), 0);
    EXPECT_EQ(fnQXList_Count(fnQXStack_Http_HeaderList()), 4);
    EXPECT_STREQ(fnQXStack_Http_GetHeader("User-Agent"), "Host UA");

    fnQXStack_Http_SetCookie("a", "1", "h", "/");
    fnQXStack_Http_SetProxy("wap.proxy.test", 9201);
    EXPECT_EQ(fnQXStack_Http_Finalize(), 0);
    EXPECT_EQ(fnQXStack_Http_HeaderList(), nullptr);
    EXPECT_EQ(fnQXStack_Http_CookieList(), nullptr);
    EXPECT_EQ(fnQXStack_Http_ProxyHost(), nullptr);

    // The next transaction starts from the defaults again.
    ASSERT_EQ(fnQXStack_Http_Init(), 0);
    EXPECT_STREQ(fnQXStack_Http_GetHeader("User-Agent"),
                 "VRN-WIN K410/WAP2.0 Profile/MIDP-2.0 Configuration/CLDC-1.1");
}

TEST_F(HttpRequest, InitFailsWhenTheSocketServiceDoes) {
    fnQXStack_Http_Finalize();
    osal_script::set_init_result(-1);
    EXPECT_EQ(fnQXStack_Http_Init(), -1);
    EXPECT_EQ(fnQXStack_Http_HeaderList(), nullptr);
    osal_script::set_init_result(0);
    EXPECT_EQ(fnQXStack_Http_Init(), 0);
}

TEST_F(HttpRequest, ProxyIsCopiedReplacedAndCleared) {
    std::string host = "wap.proxy.test";
    fnQXStack_Http_SetProxy(host.c_str(), 8080);
    host[0] = 'X';  // the module keeps its own copy
    EXPECT_STREQ(fnQXStack_Http_ProxyHost(), "wap.proxy.test");
    EXPECT_EQ(fnQXStack_Http_ProxyPort(), 8080);
    fnQXStack_Http_SetProxy("10.1.2.3", 9201);
    EXPECT_STREQ(fnQXStack_Http_ProxyHost(), "10.1.2.3");
    EXPECT_EQ(fnQXStack_Http_ProxyPort(), 9201);
    fnQXStack_Http_SetProxy(nullptr, 0);
    EXPECT_EQ(fnQXStack_Http_ProxyHost(), nullptr);
    fnQXStack_Http_SetProxy("", 80);  // an empty host is no proxy either
    EXPECT_EQ(fnQXStack_Http_ProxyHost(), nullptr);
}

TEST_F(HttpRequest, ModeLayerServesOnlyModeTwo) {
    const uint8_t body[] = {1, 2, 3};
    EXPECT_EQ(fnQXStack_Wap_Init(1), -1);
    EXPECT_EQ(fnQXStack_Wap_Open_Post("http://h/", body, 3, nullptr), nullptr);
    HttpCtx *ctx = fnQXStack_Http_Open_Get("http://h/");
    ASSERT_NE(ctx, nullptr);
    char out[4];
    EXPECT_EQ(fnQXStack_Wap_Read(ctx, out, sizeof out), -1);
    EXPECT_EQ(fnQXStack_Wap_GetState(ctx), -1);
    EXPECT_EQ(ctx->state, HTTP_ST_ADDR);  // nothing was run
    fnQXStack_Http_Close(ctx);

    EXPECT_EQ(fnQXStack_Wap_Init(2), 0);
    ctx = fnQXStack_Wap_Open_Post("http://h/", body, 3, "application/vnd.wap.mms-message");
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(ctx->method, "POST");
    EXPECT_EQ(fnQXStack_Wap_GetState(ctx), 0);
    EXPECT_EQ(fnQXStack_Http_GetState(nullptr), -1);
    fnQXStack_Wap_Close(ctx);
}

// ---------------------------------------------------------------- URL splitting

struct UrlCase {
    const char *url;
    int rc;
    const char *host;
    int port;
    const char *path;
};

TEST_F(HttpRequest, ParseUrlSplitsHostPortAndPath) {
    const UrlCase cases[] = {
        {"http://mms.example.net/", 0, "mms.example.net", 80, "/"},
        {"mms.example.net:8080", 0, "mms.example.net", 8080, "/"},
        {"http://mms.example.net:/x", 0, "mms.example.net", 80, "/x"},
        {"http://mms.example.net?id=7", 0, "mms.example.net", 80, "/?id=7"},  // "/" before a bare query
        {"http://mms.example.net", 0, "mms.example.net", 80, "/"},
        {"mms.example.net:8002/mms/get?t=ab&x=1", 0, "mms.example.net", 8002, "/mms/get?t=ab&x=1"},
        {"http://10.0.0.172:9201/servlets/mms", 0, "10.0.0.172", 9201, "/servlets/mms"},
        {"http://host:abc/p", -1, nullptr, 0, nullptr},    // a port is digits only
        {"http://host:12ab/p", -1, nullptr, 0, nullptr},
        {"http://[::1]:8080/mms", 0, "[::1]", 8080, "/mms"},  // an IPv6 literal keeps its brackets here
        {"http://[2001:db8::7]?q", 0, "[2001:db8::7]", 80, "/?q"},
        {"http://h/p?who=a@b", 0, "h", 80, "/p?who=a@b"},   // '@' after the authority is no userinfo
        {"http://host:8080?q", 0, "host", 8080, "/?q"},     // the port ends at the query, which stays
        {"http://host:8002#top", 0, "host", 8002, "/"},     // a fragment is never sent
        {"http://h/p?a=1#f", 0, "h", 80, "/p?a=1"},
        {"HTTP://Host.Test/x", 0, "Host.Test", 80, "/x"},   // the scheme in any case
        {"h.test/get?u=ftp://x/y", 0, "h.test", 80, "/get?u=ftp://x/y"},  // "://" in a query is no scheme
        {"http://a.b/c://d", 0, "a.b", 80, "/c://d"},       // only the first "://" is the scheme marker
        {"https://secure.test:443/p", -1, nullptr, 0, nullptr},  // only http is spoken
        {"ftp://files.test/p", -1, nullptr, 0, nullptr},
        {"", -1, nullptr, 0, nullptr},                      // no host
        {"http:///p", -1, nullptr, 0, nullptr},
        {"http://h.test/echo\r\nX-Injected: yes", -1, nullptr, 0, nullptr},  // control characters and blanks
        {"http://h.test/a b", -1, nullptr, 0, nullptr},
        {"http://h.test/\x7f", -1, nullptr, 0, nullptr},
        {"http://h.test/\tx", -1, nullptr, 0, nullptr},
        {"http://host:65535/", 0, "host", 65535, "/"},
        {"http://host:65536/", -1, nullptr, 0, nullptr},    // not a TCP port
        {"http://host:99999999999999999999/", -1, nullptr, 0, nullptr},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        HttpCtx *ctx = fnQXStack_Http_Open_Get(c.url);
        if (c.rc != 0) {
            EXPECT_EQ(ctx, nullptr);
            continue;
        }
        ASSERT_NE(ctx, nullptr);
        EXPECT_STREQ(ctx->hostname, c.host);
        EXPECT_EQ(ctx->port, c.port);
        EXPECT_STREQ(ctx->path, c.path);
        EXPECT_STREQ(ctx->url, c.url);
        EXPECT_EQ(ctx->socket, -1);
        EXPECT_EQ(ctx->state, 0);
        fnQXStack_Http_Close(ctx);
    }
}

// The one URL reader: what it refuses and why, and what it splits out.
TEST_F(HttpRequest, UrlReaderNamesWhatIsWrong) {
    using F = QXUrlFault;
    const struct {
        const char *url;
        F fault;
        const char *host;  // the authority's host as written
        int port;
        bool ipv6;
        const char *path;
    } cases[] = {
        {"http://127.0.0.1:8002/mms", F::None, "127.0.0.1", 8002, false, "/mms"},
        {"http://[::1]:8080/mms?x#f", F::None, "[::1]", 8080, true, "/mms?x"},
        {"http://[::ffff:127.0.0.1]/", F::None, "[::ffff:127.0.0.1]", 80, true, "/"},
        {"HTTP://Relay-1.Example_Net.:65535", F::None, "Relay-1.Example_Net.", 65535, false, ""},
        {"relay.test:1?q", F::None, "relay.test", 1, false, "?q"},
        {"http://relay.test:/x", F::None, "relay.test", 80, false, "/x"},  // an empty port is the default one
        {"", F::Empty, nullptr, 0, false, nullptr},
        {"http://h/a b", F::UnsafeByte, nullptr, 0, false, nullptr},
        {"http://h/\x01", F::UnsafeByte, nullptr, 0, false, nullptr},
        {"https://relay.test/", F::Scheme, nullptr, 0, false, nullptr},
        {"ftp://relay.test/", F::Scheme, nullptr, 0, false, nullptr},
        {"http:///mms", F::NoHost, nullptr, 0, false, nullptr},
        // One slash (or none) after the scheme: no authority, never a host
        // named "http" or "https".
        {"http:/mms", F::NoHost, nullptr, 0, false, nullptr},
        {"http:mms", F::NoHost, nullptr, 0, false, nullptr},
        {"HTTP:/127.0.0.1:8002/mms", F::NoHost, nullptr, 0, false, nullptr},
        {"https:/x", F::Scheme, nullptr, 0, false, nullptr},
        {"https:x", F::Scheme, nullptr, 0, false, nullptr},
        {"ftp:/relay.test/", F::Scheme, nullptr, 0, false, nullptr},
        {"relay.test:8002a/", F::Scheme, nullptr, 0, false, nullptr},
        {"relay.test:8002/mms", F::None, "relay.test", 8002, false, "/mms"},
        {"relay.test:", F::Scheme, nullptr, 0, false, nullptr},
        {"http:", F::NoHost, nullptr, 0, false, nullptr},
        {"http:80", F::None, "http", 80, false, ""},  // a host named http, with its port
        {"http://:8080/mms", F::NoHost, nullptr, 0, false, nullptr},
        {"http://u:p@127.0.0.1:8002/", F::Userinfo, nullptr, 0, false, nullptr},
        {"http://127.0.0.1:8002@127.0.0.2:8002/", F::Userinfo, nullptr, 0, false, nullptr},
        {"http://@relay.test/", F::Userinfo, nullptr, 0, false, nullptr},
        {"http://[::1/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://[/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://[]/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://[relay.test]/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://[fe80::1%25eth0]/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://[::1]x/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://::1/", F::NoHost, nullptr, 0, false, nullptr},
        {"http://127.1/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://2130706433/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://-relay.test/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://relay-.test/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://relay..test/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://re%6Cay.test/", F::BadHost, nullptr, 0, false, nullptr},
        {"http://relay.test:0/", F::BadPort, nullptr, 0, false, nullptr},
        {"http://relay.test:65536/", F::BadPort, nullptr, 0, false, nullptr},
        {"http://relay.test:47400abc/", F::BadPort, nullptr, 0, false, nullptr},
        {"http://relay.test:+80/", F::BadPort, nullptr, 0, false, nullptr},
        {"http://relay.test:80:81/", F::BadPort, nullptr, 0, false, nullptr},
        {"http://relay.test:000080/", F::BadPort, nullptr, 0, false, nullptr},
        {"http://[::1]:99999/", F::BadPort, nullptr, 0, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        QXUrl u{};
        EXPECT_EQ(fnQXStack_ReadUrl(c.url, &u), c.fault) << fnQXStack_UrlFaultText(fnQXStack_ReadUrl(c.url, &u));
        EXPECT_NE(std::string(fnQXStack_UrlFaultText(c.fault)), "");
        if (c.fault != F::None) {
            EXPECT_EQ(fnQXStack_Http_Open_Get(c.url), nullptr);
            continue;
        }
        EXPECT_EQ(std::string(u.authority.host, u.authority.hostLen), c.host);
        EXPECT_EQ(u.authority.port, c.port);
        EXPECT_EQ(u.authority.ipv6, c.ipv6);
        EXPECT_EQ(std::string(u.path, u.pathLen), c.path);
        char plain[64];
        ASSERT_TRUE(fnQXStack_ConnectHost(u.authority.host, u.authority.hostLen, plain, sizeof plain));
        const std::string h = c.host;
        EXPECT_EQ(plain, c.ipv6 ? h.substr(1, h.size() - 2) : h) << "what a connect or lookup is given";
    }
    EXPECT_EQ(fnQXStack_ReadUrl(nullptr, nullptr), F::Empty);

    // Proxies: "host:port" and "[v6]:port" as the whole text.
    const struct {
        const char *text;
        F fault;
        int port;
    } authorities[] = {
        {"127.0.0.1:8888", F::None, 8888},  {"[::1]:8080", F::None, 8080},     {"proxy.test", F::None, 3128},
        {"127.0.0.1:99999", F::BadPort, 0}, {"127.0.0.1:", F::None, 3128},     {"u@proxy.test:80", F::Userinfo, 0},
        {"::1:8080", F::NoHost, 0},         {"proxy.test/x", F::BadHost, 0},   {"[::1]", F::None, 3128},
        {"[", F::BadHost, 0},               {"proxy test:80", F::UnsafeByte, 0}, {"", F::NoHost, 0},
    };
    for (const auto &a : authorities) {
        SCOPED_TRACE(a.text);
        QXAuthority out{};
        EXPECT_EQ(fnQXStack_ReadAuthority(a.text, static_cast<int>(strlen(a.text)), 3128, &out), a.fault);
        if (a.fault == F::None) { EXPECT_EQ(out.port, a.port); }
    }
}

TEST_F(HttpRequest, ParseUrlAcceptsItsOwnUrlAndKeepsTheContextOnFailure) {
    HttpCtx *ctx = fnQXStack_Http_Open_Get("http://one.test:81/a");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(fnQXStack_Http_ParseUrl(ctx, ctx->url), 0);
    EXPECT_STREQ(ctx->url, "http://one.test:81/a");
    EXPECT_STREQ(ctx->hostname, "one.test");
    EXPECT_EQ(fnQXStack_Http_ParseUrl(ctx, nullptr), -1);
    EXPECT_EQ(fnQXStack_Http_ParseUrl(ctx, "http://x:70000/"), -1);
    EXPECT_STREQ(ctx->hostname, "one.test");
    EXPECT_EQ(ctx->port, 81);
    EXPECT_EQ(fnQXStack_Http_ParseUrl(nullptr, "http://x/"), -1);
    fnQXStack_Http_Close(ctx);
    EXPECT_EQ(fnQXStack_Http_Open_Get(nullptr), nullptr);
    EXPECT_EQ(fnQXStack_Http_Open_Post(nullptr, nullptr, 0, nullptr), nullptr);
}

// ---------------------------------------------------------------- composition

TEST_F(HttpRequest, PostThroughProxyOnPort80UsesTheAbsoluteUrlWithoutPort) {
    fnQXStack_Http_SetProxy("wap.proxy.test", 8080);
    const std::string pdu("\x8c\x80\x98" "T1\0\x8d\x92", 8);
    HttpCtx *ctx = fnQXStack_Http_Open_Post("http://mms.example.net/servlets/mms",
                                            reinterpret_cast<const uint8_t *>(pdu.data()), 8,
                                            "application/vnd.wap.mms-message");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(compose(ctx), "POST http://mms.example.net/servlets/mms HTTP/1.0\r\n"
                            "Host: mms.example.net:80\r\n" +
                                kDefaultHeaders +
                                "Content-Type: application/vnd.wap.mms-message\r\n"
                                "Content-Length: 8\r\n"
                                "\r\n" +
                                pdu);
    fnQXStack_Http_Close(ctx);
}

TEST_F(HttpRequest, RequestLinesForProxyAndDirectPaths) {
    struct Case {
        const char *proxy;
        const char *url;
        std::string head;
    };
    const Case cases[] = {
        {"wap.proxy.test", "http://mms.example.net:8080/mms?id=1",
         "GET http://mms.example.net:8080/mms?id=1 HTTP/1.0\r\nHost: mms.example.net:8080\r\n"},
        {"wap.proxy.test", "mms.example.net", "GET http://mms.example.net/ HTTP/1.0\r\nHost: mms.example.net:80\r\n"},
        {nullptr, "http://mms.example.net:8080/mms?id=1", "GET /mms?id=1 HTTP/1.0\r\nHost: mms.example.net:8080\r\n"},
        {nullptr, "http://mms.example.net", "GET / HTTP/1.0\r\nHost: mms.example.net:80\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        fnQXStack_Http_SetProxy(c.proxy, 8080);
        HttpCtx *ctx = fnQXStack_Http_Open_Get(c.url);
        ASSERT_NE(ctx, nullptr);
        // A GET carries no Content-Type and no Content-Length line.
        EXPECT_EQ(compose(ctx), c.head + kDefaultHeaders + "\r\n");
        fnQXStack_Http_Close(ctx);
    }
}

TEST_F(HttpRequest, PostOnOtherPortDirectWithDefaultContentType) {
    const uint8_t body[] = {'a', '=', '1'};
    HttpCtx *ctx = fnQXStack_Http_Open_Post("http://relay.test:8002/send", body, 3, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->body, body);  // borrowed, not copied
    EXPECT_EQ(compose(ctx), "POST /send HTTP/1.0\r\nHost: relay.test:8002\r\n" + kDefaultHeaders +
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 3\r\n\r\na=1");
    fnQXStack_Http_Close(ctx);

    // A POST without a body has neither body lines nor body.
    ctx = fnQXStack_Http_Open_Post("http://relay.test:8002/send", body, 0, "text/plain");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(compose(ctx), "POST /send HTTP/1.0\r\nHost: relay.test:8002\r\n" + kDefaultHeaders + "\r\n");
    fnQXStack_Http_Close(ctx);
}

TEST_F(HttpRequest, StoredHeadersGoOutInFixedOrderAndOnlyTheFourKnownOnes) {
    fnQXStack_Http_FreeHeaders();
    fnQXStack_Http_SetHeader("Accept-Language", "de");
    fnQXStack_Http_SetHeader("X-Private", "never sent");
    fnQXStack_Http_SetHeader("User-Agent", "UA/1");
    fnQXStack_Http_SetHeader("Accept", "*/*");
    HttpCtx *ctx = fnQXStack_Http_Open_Get("http://h.test/");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(compose(ctx), "GET / HTTP/1.0\r\nHost: h.test:80\r\n"
                            "Accept: */*\r\nUser-Agent: UA/1\r\nAccept-Language: de\r\n\r\n");
    fnQXStack_Http_Close(ctx);
}

TEST_F(HttpRequest, CookiesOfTheRequestHostNewestFirst) {
    fnQXStack_Http_SetProxy("wap.proxy.test", 8080);
    fnQXStack_Http_SetCookie("a", "1", "h.test", "/");
    fnQXStack_Http_SetCookie("other", "x", "elsewhere.test", "/");
    fnQXStack_Http_SetCookie("b", "2", "h.test", "/deep");
    const uint8_t body[] = {0x8c, 0x83};
    HttpCtx *ctx = fnQXStack_Http_Open_Post("http://h.test/p", body, 2, "application/vnd.wap.mms-message");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(compose(ctx), "POST http://h.test/p HTTP/1.0\r\nHost: h.test:80\r\n" + kDefaultHeaders +
                                "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: 2\r\n"
                                "Cookie: b=2; a=1\r\nCookie2: \"1\"\r\n\r\n\x8c\x83");
    fnQXStack_Http_Close(ctx);

    // No cookie of this host: neither Cookie nor Cookie2.
    ctx = fnQXStack_Http_Open_Get("http://h2.test/");
    ASSERT_NE(ctx, nullptr);
    const std::string req = compose(ctx);
    EXPECT_EQ(req.find("Cookie"), std::string::npos) << req;
    fnQXStack_Http_Close(ctx);
}

TEST_F(HttpRequest, ComposingTwiceGivesOneRequestAndLongUrlsAreNotCut) {
    fnQXStack_Http_SetProxy("wap.proxy.test", 8080);
    const std::string path = "/get?id=" + std::string(3000, 'z');
    const std::string url = "http://h.test:81" + path;
    HttpCtx *ctx = fnQXStack_Http_Open_Get(url.c_str());
    ASSERT_NE(ctx, nullptr);
    const std::string first = compose(ctx);
    EXPECT_EQ(first.substr(0, 4 + url.size() + 11), "GET " + url + " HTTP/1.0\r\n");
    EXPECT_EQ(compose(ctx), first);
    fnQXStack_Http_Close(ctx);
}

// Under every allocation failure a request is either composed whole, byte
// for byte the same as without failures, or not at all (and then the context
// fails instead of sending it).
TEST_F(HttpRequest, AllocationFailuresGiveAWholeRequestOrNone) {
    fnQXStack_Http_SetProxy("wap.proxy.test", 8080);
    fnQXStack_Http_SetCookie("sid", std::string(3000, 'c').c_str(), "h.test", "/");
    fnQXStack_Http_SetCookie("lang", "de", "h.test", "/");
    const std::string body(5000, 'b');
    auto open = [&] {
        return fnQXStack_Http_Open_Post("http://h.test:8080/x?id=1", reinterpret_cast<const uint8_t *>(body.data()),
                                        static_cast<int>(body.size()), nullptr);
    };
    HttpCtx *ref = open();
    ASSERT_NE(ref, nullptr);
    const std::string whole = compose(ref);
    fnQXStack_Http_Close(ref);
    const std::string tail = "Cookie: lang=de; sid=" + std::string(3000, 'c') + "\r\nCookie2: \"1\"\r\n\r\n" + body;
    ASSERT_GT(whole.size(), tail.size());
    EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail) << "the long cookie goes out whole";

    int composed = 0, refused = 0;
    const long clean = rrtest::for_each_alloc_failure([&](long) {
        HttpCtx *ctx = open();
        if (!ctx) return;
        const int r = fnQXStack_Http_PrepareQuest(ctx);
        if (r == 0) {
            ++composed;
            EXPECT_EQ(unread(ctx->sendBuf), whole);
        } else {
            ++refused;
            EXPECT_EQ(r, -1);
            EXPECT_EQ(fnQXBuf_Unreadable(ctx->sendBuf), 0);
        }
        fnQXStack_Http_Close(ctx);
    });
    EXPECT_GT(clean, 5);
    EXPECT_GT(refused, 3) << "the failures reached the composition";
    EXPECT_GT(composed, 0);

    // Run by the state machine, a request that cannot be composed fails the
    // context before a byte is written.
    int failedRuns = 0;
    rrtest::for_each_alloc_failure([&](long) {
        osal_script::reset();
        HttpCtx *ctx = open();
        if (!ctx) return;
        char out[8];
        int r = read_after_turn(ctx, out, sizeof out);
        if (r == -2 && ctx->state == HTTP_ST_CONNECT) r = read_after_turn(ctx, out, sizeof out);  // connected on this turn
        if (r == -1 && ctx->state == HTTP_ST_ERR_SEND) {
            ++failedRuns;
            EXPECT_EQ(osal_script::write_calls(), 0);
            EXPECT_EQ(osal_script::sockets_open(), 0);
        } else if (r == -2 && ctx->state == HTTP_ST_SEND) {
            EXPECT_EQ(osal_script::written(), whole.substr(0, 2048));
        } else {
            ADD_FAILURE() << "result " << r << " state " << ctx->state;
        }
        fnQXStack_Http_Close(ctx);
        EXPECT_EQ(osal_script::sockets_open(), 0);
    });
    EXPECT_GT(failedRuns, 3);

    const long cleanGet = rrtest::for_each_alloc_failure([&](long) {
        HttpCtx *ctx = fnQXStack_Http_Open_Get("http://h.test:8080/x");
        if (ctx) fnQXStack_Http_Close(ctx);
    });
    EXPECT_GT(cleanGet, 3);
}

// A proxy host that cannot be copied fails every request instead of letting
// it go straight to the relay; a later successful setting lifts that.
TEST_F(HttpRequest, AProxyThatCannotBeKeptFailsTheRequestsInsteadOfGoingDirect) {
    qx::alloc_fail_nth(1);
    EXPECT_EQ(fnQXStack_Http_SetProxy("wap.proxy.test", 8080), -1);
    qx::alloc_fail_off();
    EXPECT_EQ(fnQXStack_Http_ProxyHost(), nullptr);
    HttpCtx *ctx = fnQXStack_Http_Open_Get("http://mms.example.net/x");
    ASSERT_NE(ctx, nullptr);
    char out[8];
    EXPECT_EQ(read_after_turn(ctx, out, sizeof out), -1);
    EXPECT_EQ(ctx->state, HTTP_ST_ERR_ADDR);
    EXPECT_EQ(osal_script::connect_calls(), 0);
    EXPECT_EQ(osal_script::resolves_started(), 0) << "the relay's own name was not even looked up";
    fnQXStack_Http_Close(ctx);

    EXPECT_EQ(fnQXStack_Http_SetProxy("wap.proxy.test", 8080), 0);
    ctx = fnQXStack_Http_Open_Get("http://mms.example.net/x");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(read_after_turn(ctx, out, sizeof out), -2);
    EXPECT_EQ(osal_script::last_connect_address(), "wap.proxy.test");
    fnQXStack_Http_Close(ctx);
    // Asking for no proxy is a choice, not a failure.
    EXPECT_EQ(fnQXStack_Http_SetProxy(nullptr, 0), 0);
    EXPECT_EQ(fnQXStack_Http_Module().proxyFailed, 0);
}

// Proxy hosts are read like a URL's host: an IPv6 address (bracketed or
// not) is connected to without brackets, anything that is no host (user
// information, a port, a path, a blank) is refused and never connected to
// or looked up, and neither is the relay's own name.
TEST_F(HttpRequest, ProxyHostsAreReadLikeAUrlsHost) {
    const struct {
        const char *host;
        int port;
        const char *connectsTo;  // null: refused
    } cases[] = {
        {"::1", 8080, "::1"},
        {"[::1]", 8080, "::1"},
        {"[2001:db8::5]", 9201, "2001:db8::5"},
        {"10.0.0.172", 9201, "10.0.0.172"},
        {"wap.proxy.test", 80, "wap.proxy.test"},
        {"user@wap.proxy.test", 8080, nullptr},
        {"wap.proxy.test:8080", 8080, nullptr},
        {"wap.proxy.test/x", 8080, nullptr},
        {"wap proxy", 8080, nullptr},
        {"[::1", 8080, nullptr},
        {"127.1", 8080, nullptr},
        {"wap.proxy.test", 0, nullptr},
        {"wap.proxy.test", 65536, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        osal_script::reset();
        EXPECT_EQ(fnQXStack_Http_SetProxy(c.host, c.port), c.connectsTo ? 0 : -1);
        HttpCtx *ctx = fnQXStack_Http_Open_Get("http://mms.example.net/x");
        ASSERT_NE(ctx, nullptr);
        char out[8];
        if (c.connectsTo) {
            EXPECT_EQ(read_after_turn(ctx, out, sizeof out), -2);
            EXPECT_EQ(osal_script::last_connect_address(), c.connectsTo);
            EXPECT_EQ(osal_script::last_connect_port(), c.port);
        } else {
            EXPECT_EQ(read_after_turn(ctx, out, sizeof out), -1);
            EXPECT_EQ(ctx->state, HTTP_ST_ERR_ADDR);
            EXPECT_EQ(osal_script::connect_calls(), 0);
            EXPECT_EQ(osal_script::resolves_started(), 0);
        }
        fnQXStack_Http_Close(ctx);
    }
    EXPECT_EQ(fnQXStack_Http_SetProxy(nullptr, 0), 0);
}

TEST_F(HttpRequest, InitUnderAllocationFailuresLeavesNothingBehindAfterFinalize) {
    fnQXStack_Http_Finalize();
    rrtest::for_each_alloc_failure([&](long) {
        fnQXStack_Http_Init();
        fnQXStack_Http_Finalize();
    });
}

}  // namespace
