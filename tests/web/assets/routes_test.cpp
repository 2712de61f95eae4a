// The web interface routes over the real local router on a loopback listener.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/open.h"
#include "support/http/client.h"
#include "support/http/test_server.h"
#include "support/http/tunnel.h"
#include "web/assets/assets.h"
#include "web/assets/serve.h"
#include "web/http/response.h"

namespace veko::web::assets {
namespace {

using test::RawResponse;

// gtest builds a new fixture for each TEST_F, so each of these tests talks to its own server_ and
// an account made in one test is not carried into the next by the fixture.
class AssetRoutes : public ::testing::Test {
 protected:
  // extra goes into the request as raw header text, so a caller has to end each line with \r\n
  // itself, as the If-None-Match and Accept-Encoding callers below do.
  RawResponse get(std::string_view target, std::string_view extra = {}) {
    return test::exchange(server_.port(), test::simple_request("GET", target, server_.port(), extra));
  }
  RawResponse post_form(std::string_view target, std::string_view body) {
    // The port is only known once server_ is running, so the Origin is built per call. It names
    // the server's own address, which makes the post look like a form sent from one of its pages.
    const auto origin = fmt::format(
        "Origin: http://127.0.0.1:{}\r\nContent-Type: application/x-www-form-urlencoded\r\n", server_.port());
    return test::exchange(server_.port(), test::simple_request("POST", target, server_.port(), origin, body));
  }
  // Turns a Set-Cookie answer into a request header by keeping the text before the first
  // semicolon: "sid=abc; Path=/" becomes "Cookie: sid=abc\r\n". Without a semicolon find returns
  // npos and the whole value is kept. An empty value gives "Cookie: \r\n", which the signed-in
  // test uses to detect a failed setup.
  static std::string cookie_line(const RawResponse& r) {
    const auto cookie = r.header("Set-Cookie");
    return "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  }
  // Creates the first administrator through the sign-in route; returns its cookie line.
  std::string first_admin() {
    return cookie_line(post_form("/api/auth/setup",
                                 "username=admin&password=correct-horse-battery&purpose=standalone&terms=2026-11-13"));
  }
  test::TestServer server_;
};

// Cuts the bare value out of a stored header line, so that it can be compared with what the client
// parsed. The line must contain ": " and end in \r\n, as neither is checked here.
std::string csp_value(std::string_view line) {
  // "Content-Security-Policy: <value>\r\n"
  const auto colon = line.find(": ");
  // The 4 covers the two characters of ": " and the two of the line end. For "A: bc\r\n" the size
  // is 7 and colon is 1, so two characters are taken from offset 3, giving "bc".
  return std::string(line.substr(colon + 2, line.size() - colon - 4));
}

TEST_F(AssetRoutes, SignInPageCarriesItsTagItsOwnPolicyAndTheCommonHeaders) {
  const UiAsset& login = login_page_asset();
  const auto r = get("/");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache, private");
  EXPECT_EQ(r.header("ETag"), login.etag);
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // Browsers enforce every policy they receive, so a default policy sent beside the page's own
  // would restrict it further. The count proves that the page's policy replaces the default one.
  EXPECT_EQ(r.header_count("Content-Security-Policy"), 1);
  EXPECT_EQ(r.header("Content-Security-Policy"), csp_value(login.csp_header));
  EXPECT_NE(r.header("Content-Security-Policy").find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.body, login.body);
  // Without a session, / and /login must serve the same asset, so comparing the tag is enough
  // here.
  EXPECT_EQ(get("/login").header("ETag"), login.etag);
}

TEST_F(AssetRoutes, MatchingTagAnswers304WithoutBodyAndGzipWhenAccepted) {
  const UiAsset& login = login_page_asset();
  // If-None-Match uses weak comparison, so the W/ prefix that a proxy may add must not stop the
  // strong tag from matching.
  const auto again = get("/", "If-None-Match: W/" + std::string(login.etag) + "\r\n");
  EXPECT_EQ(again.status, "304 Not Modified");
  EXPECT_EQ(again.header("Content-Length"), "0");
  EXPECT_EQ(again.header("ETag"), login.etag);
  EXPECT_EQ(again.body, "");

  const auto zipped = get("/", "Accept-Encoding: gzip, br\r\n");
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.header("Content-Length"), std::to_string(login.gzip_body.size()));
  EXPECT_EQ(zipped.body, login.gzip_body);
  // A quality of 0 means that the client refuses gzip, so finding the word in the header is not
  // enough to choose the compressed body.
  EXPECT_EQ(get("/", "Accept-Encoding: gzip;q=0\r\n").header_count("Content-Encoding"), 0);
}

TEST_F(AssetRoutes, BundlesUseTheDefaultPolicyAndRevalidate) {
  // The lookup result is dereferenced unchecked, so this test depends on a bundle named people
  // being in the admin family.
  const UiAsset& people = *admin_bundle("people");
  const auto r = get("/ui/bundle/people.js");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.header("ETag"), people.etag);
  EXPECT_EQ(r.header("Content-Security-Policy"), csp_value(web::default_csp_header("")));
  EXPECT_EQ(r.body, people.body);
  // The header may list several tags. Here the first one misses and the second matches, so a
  // comparison with the whole header value would answer 200 instead of 304.
  const auto hit = get("/ui/bundle/people.js", "If-None-Match: \"x\", " + std::string(people.etag) + "\r\n");
  EXPECT_EQ(hit.status, "304 Not Modified");
  EXPECT_EQ(hit.header("Vary"), "Accept-Encoding");
  // The self-service family has its own path prefix and its own lookup, so the tag must come from
  // self_bundle.
  EXPECT_EQ(get("/self/approvals.js").header("ETag"), self_bundle("approvals")->etag);
}

TEST_F(AssetRoutes, ContentTypesAndRefusals) {
  struct Case {
    std::string target;
    std::string_view status, content_type, body;
  } cases[] = {
      {"/ui/bundle/nothing.js", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/self/people.js", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/manifest.webmanifest", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/sw.js", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/app-icon-192.png", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/assets/scenario-lodging.webp", "200 OK", "image/webp", ""},
      {"/assets/SCENARIO-lodging.webp", "404 Not Found", "text/plain; charset=utf-8", "Not found"},
      {"/api/brand", "200 OK", "application/json",
       R"({"ok":true,"name":"","phone":"","email":"","line":"","logo":false,"line_qr":false,"v":""})"},
      {"/api/brand/image?x=1&kind=line_qr&y=2", "404 Not Found", "text/plain; charset=utf-8", "沒有這張圖"},
      {"/?view=people/list", "401 Unauthorized", "application/json", R"({"ok":false,"msg":"請先登入"})"},
      {"/ui/bundle/people", "401 Unauthorized", "application/json", R"({"ok":false,"msg":"請先登入"})"},
  };
  // The 404 rows are targets that a public route claims but cannot fill: people belongs to the
  // admin family, and the manifest, worker and icon are refused over loopback. The 401 rows match
  // no public route and fall through to the sign-in check. An empty body column means the body is
  // not compared, as with the picture.
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  const auto picture = get("/assets/scenario-lodging.webp");
  EXPECT_EQ(picture.header("Cache-Control"), "max-age=86400");
  // The expected tag is computed from the bytes received, which ties the header to the actual
  // content.
  EXPECT_EQ(picture.header("ETag"), image_etag(picture.body));
  // Pages and bundles send Vary because their bytes depend on Accept-Encoding; a picture answer
  // carries no such line.
  EXPECT_EQ(picture.header_count("Vary"), 0);
}

TEST_F(AssetRoutes, Redirects) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/self", "/login?return=%2Fself"},
      {"/attendance-workbench?view=daily", "/#attendance/daily"},
      {"/attendance-workbench?view=grid", "/#attendance/schedule"},
  };
  // The slash in the return value is sent as %2F. A workbench view of daily keeps its pane, while
  // grid lands on the schedule.
  for (const auto& c : cases) {
    const auto r = get(c.target);
    EXPECT_EQ(r.status, "302 Found") << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

TEST_F(AssetRoutes, SignedInAccountsGetTheirPage) {
  const std::string admin = first_admin();
  // If setup fails the cookie is empty and the cases below would run as an anonymous visitor, so
  // the test stops here rather than report misleading page mismatches.
  ASSERT_NE(admin, "Cookie: \r\n");
  struct Case {
    std::string target;
    std::string_view status, etag, location;
  } cases[] = {
      {"/", "200 OK", index_page_asset().etag, ""},
      {"/?view=people/list", "200 OK", index_page_asset().etag, ""},
      {"/self", "200 OK", self_page_asset().etag, ""},
      {"/login?return=%2F%23people%2Flist", "302 Found", "", "/#people/list"},
      {"/login?return=%2F%2Fevil.example", "302 Found", "", "/"},
  };
  // An empty etag or location column switches that check off. The first login row decodes to
  // /#people/list and is followed. The second decodes to //evil.example, which a browser reads as
  // another host, so the answer falls back to /.
  for (const auto& c : cases) {
    const auto r = get(c.target, admin);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.etag.empty()) {
      EXPECT_EQ(r.header("ETag"), c.etag) << c.target;
      // The tag doubles as the key for the expected policy, which works as long as the index and
      // self-service pages have different tags.
      EXPECT_EQ(r.header("Content-Security-Policy"),
                csp_value(c.etag == index_page_asset().etag ? index_page_asset().csp_header
                                                            : self_page_asset().csp_header))
          << c.target;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location"), c.location) << c.target;
    }
  }
}

TEST_F(AssetRoutes, PlainEmployeeIsSentFromTheRootToTheSelfServicePage) {
  const std::string admin = first_admin();
  {
    // The inner block ends the life of the test's own connection object before the server handles
    // the login.
    auto conn = db::open_database(server_.database_path());
    ASSERT_TRUE(conn);
    // Copying the administrator's hash lets emp sign in with the same password without hashing one
    // here. The order matters: the last insert looks up the new account by name, and would link
    // nobody if that row did not exist yet. The viewer role plus the link to person 7 is what the
    // root route is tested against.
    ASSERT_TRUE(conn->exec_script(
        "INSERT INTO users(user_no, name) VALUES(7, 'emp');"
        "INSERT INTO auth_accounts(username, password_hash, role) "
        "  SELECT 'emp', password_hash, 'viewer' FROM auth_accounts WHERE username='admin';"
        "INSERT INTO auth_account_people(account_id, user_no) SELECT id, 7 FROM auth_accounts WHERE username='emp';"));
  }
  const auto login = post_form("/api/auth/login", "username=emp&password=correct-horse-battery");
  ASSERT_EQ(login.status, "200 OK") << login.body;
  const auto r = get("/", cookie_line(login));
  EXPECT_EQ(r.status, "302 Found");
  EXPECT_EQ(r.header("Location"), "/self");
}

// Uses no fixture, because the requests must arrive through the tunnel helper. The loopback cases
// above show the manifest, worker and two of these icons refused with 404.
TEST(AssetRoutesThroughTunnel, InstallableAppFilesAreServedToRemoteRequestsOnly) {
  test::TempDir dir;
  const std::string db = dir.file("t.sqlite");
  const web::TunnelHosts tunnel{std::string("site.example.net"), ""};
  auto get = [&](std::string_view target) {
    // The Host line repeats the first name in tunnel, so the request is addressed to the
    // configured public site.
    return test::through_tunnel(db, tunnel, fmt::format("GET {} HTTP/1.1\r\nHost: site.example.net\r\n\r\n", target));
  };
  const auto manifest = get("/manifest.webmanifest");
  EXPECT_EQ(manifest.status, "200 OK");
  EXPECT_EQ(manifest.header("Content-Type"), "application/manifest+json");
  // The age is one year in seconds: 365 * 86400 = 31536000.
  EXPECT_EQ(manifest.header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(manifest.body, embedded_data().web_manifest);

  const auto worker = get("/sw.js");
  EXPECT_EQ(worker.header("Service-Worker-Allowed"), "/");
  // The worker brings its own policy line, and a count of 1 shows that the default policy was not
  // added beside it.
  EXPECT_EQ(worker.header_count("Content-Security-Policy"), 1);
  EXPECT_EQ(worker.header("Content-Security-Policy"), "default-src 'self'");

  for (auto icon : {"/app-icon.png", "/app-icon-192.png", "/app-icon-512.png", "/app-icon-maskable.png",
                    "/apple-touch-icon.png"}) {
    const auto r = get(icon);
    EXPECT_EQ(r.status, "200 OK") << icon;
    EXPECT_EQ(r.header("Content-Type"), "image/png") << icon;
    EXPECT_EQ(r.body, *app_icon_png(icon)) << icon;
    EXPECT_EQ(r.header("Cache-Control"), "max-age=86400") << icon;
    // An icon answer already contains its complete response head, so the router has to send it as
    // it is. A version header here would mean that the common headers were mixed in.
    EXPECT_EQ(r.header_count("X-Veko-Version"), 0) << "written without the common block: " << icon;
  }
}

}  // namespace
}  // namespace veko::web::assets
