#include "pkg/api/api.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/exec.h"
#include "support/central_standin.h"
#include "support/test_util.h"

namespace vx::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using vx::testing::CentralStandin;
using vx::testing::Fault;
using vx::testing::LogCapture;

constexpr char kLogin[] = "/v2/authentication/login/license";

// Later tests look for these values on the wire: AppId and HostName in V1 requests, and License in
// the login that renews a token. IsWindows keeps its default, which that login sends as false.
ServerInfo TestInfo() {
  ServerInfo info;
  info.AppId = "app-123";
  info.HostName = "web01.example.net";
  info.License = "KEY-1";
  info.Type = "pro";
  return info;
}

class ApiTest : public ::testing::Test {
 protected:
  // ASSERT macros return from the enclosing function and cannot be used in a constructor, hence
  // SetUp. The server must be running before its URL is read.
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    api_ = std::make_unique<VantrixoApi>(standin_.url(), TestInfo(), "/var/lib/vantrixo",
                                         ApiOptions{.Timeout = std::chrono::seconds(10)});
  }

  // Logs in the way the bootstrap does, then forgets the login in the record.
  void LogIn() {
    // A failed ASSERT in here leaves this helper only, so the calling test would carry on without
    // a token.
    auto r = api_->SendRequest("POST", kLogin, JsonBody{{"licenseKey", "KEY-1"}, {"isWindows", false}});
    ASSERT_TRUE(r) << r.error().message();
    api_->SetToken(nlohmann::json::parse(*r)["token"].get<std::string>());
    standin_.ClearRequests();
  }

  // Declared before the client so that the client is destroyed first, while the server still
  // exists.
  CentralStandin standin_;
  std::unique_ptr<VantrixoApi> api_;
};

TEST(HttpErrorTest, TextAndRecognitionThroughWrapping) {
  // The response text imitates the message's own separator. Reading the fields back must therefore
  // split at the first "Response was: [" and drop only the final bracket, or the body would come
  // back cut short.
  const HttpError e{500, "oops ]. Response was: [ nested", "http://127.0.0.1:1/v2/x"};
  EXPECT_EQ(e.ToError().message(),
            "Request to [http://127.0.0.1:1/v2/x] failed with status code [500]. Response was: "
            "[oops ]. Response was: [ nested]");

  // Wrapping puts a prefix before the message, so recognition must not depend on it starting with
  // "Request to".
  const Error wrapped = Errorf("error sending request: {}", e.ToError());
  const auto found = AsHttpError(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->StatusCode, 500);
  EXPECT_EQ(found->Url, e.Url);
  EXPECT_EQ(found->Response, e.Response);

  // The right shape with a status that is not a number does not count as an HTTP error.
  EXPECT_FALSE(AsHttpError(Error("Request to [x] failed with status code [abc]. Response was: []")));
  EXPECT_FALSE(AsHttpError(Error("connection refused")));
}

TEST(ServerInfoTest, ReadsAllKeysAndWritesThemInOrder) {
  const auto j = nlohmann::json::parse(
      R"({"appId":"a","associationId":7,"hostName":"h","license":"l","provisionKey":"p","type":"t",
          "isWindows":true,"other":1})");
  ServerInfo s;
  // The unknown key "other" is skipped without an error.
  from_json(j, s);
  EXPECT_EQ(s.AppId, "a");
  EXPECT_EQ(s.AssociationId, 7);
  EXPECT_EQ(s.HostName, "h");
  EXPECT_EQ(s.License, "l");
  EXPECT_EQ(s.ProvisionKey, "p");
  EXPECT_EQ(s.Type, "t");
  EXPECT_TRUE(s.IsWindows);
  // The comparison is on text, so the order of the keys is part of the check.
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"appId":"a","associationId":7,"hostName":"h","license":"l","provisionKey":"p","type":"t",)"
            R"("isWindows":true})");

  // A null value and missing keys both leave the defaults in place.
  ServerInfo empty;
  from_json(nlohmann::json::parse(R"({"appId":null})"), empty);
  EXPECT_EQ(empty.AppId, "");
  EXPECT_FALSE(empty.IsWindows);
}

TEST(RequestBuildingTest, HeaderNamesValuesAndForms) {
  // The first letter and each letter after a hyphen become upper case, the rest lower case. A name
  // with a space is not a valid header name and comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-VANTRIXO-agent-version"), "X-Vantrixo-Agent-Version");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");

  // Pairs come out sorted by key, with a space written as a plus sign.
  EXPECT_EQ(EncodeValues({{"b", "2"}, {"a", "x y"}}), "a=x+y&b=2");
  // The letter ä is two bytes in UTF-8, C3 and A4, and each is escaped. A literal plus has to
  // become %2B, or it would be read back as a space.
  EXPECT_EQ(EncodeValues({{"k&=", "ä/+"}}), "k%26%3D=%C3%A4%2F%2B");
  // The given values replace an existing query instead of adding to it, and the fragment is
  // dropped. An empty set of values removes the old query as well.
  EXPECT_EQ(WithQuery("http://h/p?old=1#frag", {{"a", "1"}}), "http://h/p?a=1");
  EXPECT_EQ(WithQuery("http://h/p?old=1", {}), "http://h/p");

  auto req = CreateRequestWithBody("PUT", "http://h/p", JsonBody{{"z", 1}, {"a", "x"}});
  ASSERT_TRUE(req);
  // The body keeps the order in which the keys were written, z before a.
  EXPECT_EQ(*req->Body, R"({"z":1,"a":"x"})");
  AddHeaders(*req, {{"x-one", "1"}});
  AddHeaders(*req, {{"X-ONE", "2"}});
  // Both spellings end up under one canonical name, and the second call adds a value instead of
  // replacing the first.
  EXPECT_THAT(req->HeaderValues("X-One"), ElementsAre("1", "2"));

  auto form = NewFormRequestWithHeaders("http://h/p", {{"b", "x y"}, {"a", "1"}},
                                        {{"content-type", "text/plain"}, {"authorization", "Bearer t"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->Method, "POST");
  EXPECT_EQ(*form->Body, "a=1&b=x+y");
  // The form type wins over the caller's text/plain, as the body is always encoded as a form;
  // other headers pass through.
  EXPECT_THAT(form->HeaderValues("Content-Type"), ElementsAre("application/x-www-form-urlencoded"));
  EXPECT_THAT(form->HeaderValues("Authorization"), ElementsAre("Bearer t"));
}

TEST(V1ResponseTest, DataBetweenMarkers) {
  const std::string start = kV1DataStart;
  const std::string end = kV1DataEnd;
  // One character is cut from each side of the text between the markers. With CR LF around the
  // data, the front loses the CR and keeps the LF, while the back loses the LF and keeps the CR,
  // giving "\na:0:{}\r". At least two characters are therefore needed: two newlines give empty
  // data, one newline is refused. Only the first marked block is read, and markers in reverse
  // order are refused.
  struct Case {
    std::string raw;
    std::optional<std::string> data;  // nullopt: refused
  } cases[] = {
      {"x" + start + "\nDATA\n" + end, "DATA"},
      {start + "\n\n" + end, ""},
      {"<html>" + start + "\r\na:0:{}\r\n" + end + "\n" + start + "\nsecond\n" + end, "\na:0:{}\r"},
      {start + end, std::nullopt},
      {start + "\n" + end, std::nullopt},
      {end + "\nx\n" + start, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = GetV1ResponseBody(c.raw);
    if (c.data) {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, *c.data) << c.raw;
    } else {
      EXPECT_FALSE(got) << c.raw;
    }
  }

  // With the end marker missing, the error quotes the whole reply.
  const std::string noEnd = "<html>" + start + "\nDATA\n</html>";
  auto missing = GetV1ResponseBody(noEnd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "got invalid v1 response, DATA markers could not be found. Response was: [" + noEnd + "]");
  EXPECT_FALSE(GetV1ResponseBody("DATA\n" + end));
}

TEST(V1ResponseTest, ParsesPhpMapWithTextKeys) {
  // In PHP's serialized form, a:2 announces two pairs, s:6 a text of six bytes and i:3 an integer,
  // which is read as int64_t.
  auto m = ParseV1ResponseAsMap(CentralStandin::V1Wrap(R"(a:2:{s:6:"status";s:2:"ok";s:5:"count";i:3;})"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(*m->at("status").As<std::string>(), "ok");
  EXPECT_EQ(*m->at("count").As<int64_t>(), 3);

  // A PHP list has integer keys, and the map takes text keys only, so key 0 is an error and is not
  // turned into "0".
  auto intKey = ParseV1ResponseAsMap(CentralStandin::V1Wrap(R"(a:1:{i:0;s:1:"x";})"));
  ASSERT_FALSE(intKey);
  EXPECT_EQ(intKey.error().message(), "invalid key while converting PHP object to JSON: [0]");

  EXPECT_FALSE(ParseV1ResponseAsMap(CentralStandin::V1Wrap("garbage")));
  EXPECT_FALSE(ParseV1ResponseAsMap("no markers"));
}

TEST_F(ApiTest, PlainRequestSendsJsonAndReportsHttpErrors) {
  // The braces in the body would upset the message if the reply were ever used as a format string.
  standin_.SetFault("/v2/broken", Fault{.status = 500, .body = "backend {down}"});
  auto r = api_->SendRequest("POST", "/v2/broken", JsonBody{{"b", 1}, {"a", 2}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Request to [" + standin_.url() +
                                     "/v2/broken] failed with status code [500]. Response was: [backend {down}]");
  ASSERT_EQ(AsHttpError(r.error())->StatusCode, 500);

  const auto reqs = standin_.Requests("/v2/broken");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"b":1,"a":2})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  // Without this header the body goes out directly instead of waiting for an interim 100 reply.
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

TEST_F(ApiTest, MethodsQueriesAndHeadersOnTheWire) {
  standin_.SetFault("/q", Fault{.status = 200, .body = "fine"});
  // The doubled slash is what results from a base URL ending in a slash and a path beginning with
  // one; the two are joined as they are.
  standin_.SetFault("//double", Fault{.status = 204});

  auto got =
      api_->SendRequest("GET", "/q?old=1", nullptr, Headers{{"x-custom", "v"}}, Values{{"b", "2"}, {"a", "x y"}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "fine");
  ASSERT_TRUE(api_->SendRequest("DELETE", "/q"));
  ASSERT_TRUE(api_->SendRequest("PATCH", "/q", JsonBody::array({1, "two"})));
  // For HEAD, the extra headers and values are ignored, and the query already in the path
  // survives.
  ASSERT_TRUE(api_->SendRequest("HEAD", "/q?kept=1", nullptr, Headers{{"X-Dropped", "1"}}, Values{{"a", "b"}}));

  VantrixoApi slash(standin_.url() + "/", TestInfo(), "");
  ASSERT_TRUE(slash.SendRequest("GET", "/double"));

  auto bad = api_->SendRequest("TRACE", "/q");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported request method [TRACE]");

  const auto reqs = standin_.Requests();
  // GET, DELETE, PATCH, HEAD and the doubled path make five; TRACE was refused before anything was
  // sent.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The values displaced old=1 from the path and were sorted.
  EXPECT_EQ(reqs[0].query, "a=x+y&b=2");
  EXPECT_EQ(reqs[0].Header("X-Custom"), "v");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));  // a given header set replaces the default
  EXPECT_EQ(reqs[0].body, "");

  EXPECT_EQ(reqs[1].method, "DELETE");
  // A DELETE without a body argument still sends a JSON null with the JSON content type.
  EXPECT_EQ(reqs[1].body, "null");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].body, R"([1,"two"])");

  EXPECT_EQ(reqs[3].method, "HEAD");
  EXPECT_EQ(reqs[3].query, "kept=1");
  EXPECT_FALSE(reqs[3].HasHeader("X-Dropped"));
  EXPECT_FALSE(reqs[3].HasHeader("Content-Type"));

  EXPECT_EQ(reqs[4].path, "//double");
}

TEST_F(ApiTest, ConnectionsAreKeptAlive) {
  standin_.SetFault("/k", Fault{.status = 200, .body = "{}"});
  ASSERT_TRUE(api_->SendRequest("GET", "/k"));
  ASSERT_TRUE(api_->SendRequest("GET", "/k"));
  const auto reqs = standin_.Requests("/k");
  ASSERT_EQ(reqs.size(), 2u);
  // The same client port on both requests means that the second one reused the first connection.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
}

TEST_F(ApiTest, AuthenticatedRequestRenewsAnExpiredTokenOnce) {
  LogIn();
  const std::string oldToken = api_->Token();
  // The client is not told about this; it learns that its token is stale from the 401 on its next
  // call.
  standin_.RevokeTokens();
  LogCapture logs;

  // The caller's own Authorization and Content-Type give way to the token headers.
  auto r = api_->SendAuthenticatedRequest(
      "POST", "/v2/agent/check-in", JsonBody{{"license", "KEY-1"}},
      Headers{{"Authorization", "Basic abc"}, {"Content-Type", "text/plain"}, {"X-Vantrixo-Agent-Version", "1.0"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logs.Count("Renewing token."), 1);
  EXPECT_NE(api_->Token(), oldToken);
  EXPECT_EQ(api_->Token(), standin_.LastToken());

  const auto reqs = standin_.Requests();
  // The refused call, the login, and the repeat of the call with the new token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v2/agent/check-in");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + oldToken);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Vantrixo-Agent-Version"), "1.0");
  EXPECT_EQ(reqs[1].path, kLogin);
  // The login is built from the client's own ServerInfo, in the same form as the one LogIn sends.
  EXPECT_EQ(reqs[1].body, R"({"licenseKey":"KEY-1","isWindows":false})");
  EXPECT_EQ(reqs[2].path, "/v2/agent/check-in");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer " + api_->Token());
}

TEST_F(ApiTest, ServiceThatAlwaysAnswers401DoesNotLoop) {
  LogIn();
  // The fault answers 401 whatever token is sent, so the renewal succeeds and the repeated call
  // still fails.
  standin_.SetFault("/v2/agent/check-in", Fault{.status = 401, .body = "expired"});
  LogCapture logs;
  auto r = api_->SendAuthenticatedRequest("POST", "/v2/agent/check-in", JsonBody::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(AsHttpError(r.error())->StatusCode, 401);
  EXPECT_EQ(logs.Count("Renewing token."), 1);
  // Two attempts around a single login: the second 401 is returned to the caller instead of
  // starting another renewal.
  EXPECT_EQ(standin_.Requests("/v2/agent/check-in").size(), 2u);
  EXPECT_EQ(standin_.Requests(kLogin).size(), 1u);

  standin_.SetFault("/api/ping", Fault{.status = 401, .body = "expired"});
  auto v1 = api_->SendV1Request("GET", "/api/ping");
  ASSERT_FALSE(v1);
  EXPECT_EQ(AsHttpError(v1.error())->StatusCode, 401);
  EXPECT_EQ(standin_.Requests("/api/ping").size(), 2u);
  // The record was not cleared in between, so this is one login for the earlier call and one for
  // the V1 call.
  EXPECT_EQ(standin_.Requests(kLogin).size(), 2u);
}

TEST_F(ApiTest, RefusedRenewalEndsTheCallWithTheLoginError) {
  LogIn();
  const std::string token = api_->Token();
  standin_.RevokeTokens();
  // Now the login needed for the renewal is itself refused, with a 403.
  standin_.SetFault(kLogin, Fault{.status = 403, .body = R"({"message":"Invalid license key."})"});

  auto r = api_->SendAuthenticatedRequest("GET", "/v2/cloudConfig/server/serverConfigurations/byName/M");
  ASSERT_FALSE(r);
  // The caller sees why the login failed, not the 401 that led to it.
  EXPECT_EQ(r.error().message(),
            "Request to [" + standin_.url() + kLogin +
                R"(] failed with status code [403]. Response was: [{"message":"Invalid license key."}])");
  // A failed renewal leaves the previous token in place.
  EXPECT_EQ(api_->Token(), token);

  auto v1 = api_->SendV1Request("POST", "/api/ping");
  ASSERT_FALSE(v1);
  EXPECT_EQ(AsHttpError(v1.error())->StatusCode, 403);
}

TEST_F(ApiTest, V1RequestsGoOutAsPostWithServerIdentity) {
  LogIn();
  // The caller's server_name is there to be overruled; the client's own identity must win.
  auto post = api_->SendV1Request("POST", "/apiDataProvider/systemHealth",
                                  Values{{"load1", "1.000000"}, {"server_name", "spoofed"}});
  ASSERT_TRUE(post) << post.error().message();
  auto get = api_->SendV1Request("GET", "/api/ping", Values{{"x", "a b"}});
  ASSERT_TRUE(get) << get.error().message();
  // The reply carries back the host name from TestInfo, so the identity arrived although the
  // caller gave only x.
  EXPECT_EQ(*ParseV1ResponseAsMap(*get)->at("server_name").As<std::string>(), "web01.example.net");

  const auto reqs = standin_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + api_->Token());
  // For POST, the identity is merged into the form body, sorted by key, and the query stays empty.
  EXPECT_THAT(reqs[0].FormValues(), ElementsAre(Pair("app_uuid", "app-123"), Pair("load1", "1.000000"),
                                                Pair("server_name", "web01.example.net")));
  EXPECT_EQ(reqs[0].query, "");

  // A V1 GET also travels as a POST: the values and the identity go into the query, and the body
  // is an empty JSON object without a content type.
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer " + api_->Token());
  EXPECT_EQ(reqs[1].query, "app_uuid=app-123&server_name=web01.example.net&x=a+b");
}

TEST_F(ApiTest, V1RefusalsAndUnsupportedMethod) {
  LogIn();
  LogCapture logs;
  // The older interface can report a refusal with status 200, so the client has to recognise this
  // text and turn it into an error.
  standin_.SetFault("/api/ping", Fault{.status = 200, .body = "API key not set!"});
  auto r = api_->SendV1Request("GET", "/api/ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Request to [" + standin_.url() +
                                     "/api/ping] failed with status code [200]. Response was: [API key not set!]");
  // Only an expired token calls for a new login; this refusal must not cause one.
  EXPECT_EQ(logs.Count("Renewing token."), 0);
  EXPECT_TRUE(standin_.Requests(kLogin).empty());

  auto put = api_->SendV1Request("PUT", "/api/ping");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "API V1 accepts GET or POST request method only. Got [PUT]");
  // Still the single request from before: the PUT was turned down without being sent.
  EXPECT_EQ(standin_.Requests("/api/ping").size(), 1u);

  // An expired token on a V1 call is renewed like on the current API.
  standin_.ClearFaults();
  standin_.RevokeTokens();
  auto renewed = api_->SendV1Request("POST", "/api/ping");
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(logs.Count("Renewing token."), 1);
}

TEST_F(ApiTest, TimeLimitEndsAStalledRequest) {
  // The server would hold the reply for 20 seconds, while the separate client below gives up after
  // 300 milliseconds. The shared client has a limit of 10 seconds and would make the test slow.
  standin_.SetFault("/slow", Fault{.stall = std::chrono::seconds(20)});
  VantrixoApi quick(standin_.url(), TestInfo(), "", ApiOptions{.Timeout = std::chrono::milliseconds(300)});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = quick.SendRequest("GET", "/slow");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_FALSE(AsHttpError(r.error()));
  EXPECT_THAT(r.error().message(), HasSubstr("/slow"));
  // Well above the 300 millisecond limit to allow for a busy machine, yet far below the 20 second
  // stall.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(ApiTest, TransportFailureIsReturned) {
  // The port is read while the server runs; after Stop nothing should be listening there, so the
  // connection fails.
  const int port = standin_.port();
  standin_.Stop();
  VantrixoApi gone("http://127.0.0.1:" + std::to_string(port), TestInfo(), "");
  auto r = gone.SendRequest("GET", "/x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(AsHttpError(r.error()));
}

TEST_F(ApiTest, ConcurrentCallersShareOneClientAcrossARenewal) {
  LogIn();
  constexpr int kThreads = 8;
  constexpr int kCalls = 15;
  // The threads only count failures, and the check is made after they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // With 15 calls, 15 / 2 is 7, so thread 0 revokes the tokens about halfway through while
        // the others are still calling.
        if (t == 0 && i == kCalls / 2) standin_.RevokeTokens();
        // Even rounds use the current API and odd rounds V1, so both paths can meet the stale
        // token at the same time.
        auto r = (i % 2 == 0) ? api_->SendAuthenticatedRequest("POST", "/v2/agent/check-in", JsonBody{{"n", i}})
                              : api_->SendV1Request("GET", "/api/ping", Values{{"t", std::to_string(t)}});
        if (!r) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // LogIn cleared the record, so a login seen here is a renewal. Several threads may notice the
  // stale token, hence a lower bound and not an exact count.
  EXPECT_GE(standin_.Requests(kLogin).size(), 1u);
  // The token left in place is one the service accepts.
  LogCapture logs;
  ASSERT_TRUE(api_->SendAuthenticatedRequest("POST", "/v2/agent/check-in", JsonBody::object()));
  EXPECT_EQ(logs.Count("Renewing token."), 0);
}

TEST(ApiTlsTest, CertificatesAreVerified) {
  vx::testing::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ExecOptions opts;
  // Errors from openssl then appear in the skip message below.
  opts.combine_output = true;
  const auto made =
      DefaultRunner().Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                           "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          opts);
  // A machine without a usable openssl skips the test instead of failing it.
  if (!made.ok()) GTEST_SKIP() << "openssl could not make a certificate: " << made.out;

  CentralStandin tls(CentralStandin::Options{.tls_cert = cert, .tls_key = key});
  ASSERT_TRUE(tls.Start());
  ASSERT_THAT(tls.url(), ::testing::StartsWith("https://"));
  VantrixoApi api(tls.url(), TestInfo(), "", ApiOptions{.Timeout = std::chrono::seconds(10)});
  auto r = api.SendRequest("POST", kLogin, JsonBody{{"licenseKey", "KEY-1"}, {"isWindows", false}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
  // The handshake ends before any HTTP is sent, so the license key in the body never reaches the
  // server.
  EXPECT_TRUE(tls.Requests().empty());
}

}  // namespace
}  // namespace vx::api
