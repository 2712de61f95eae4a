/*
 * Calls the asset and page route functions directly with hand-built requests, so routing decisions
 * are checked without a server or a socket. A route returns an empty optional when the target is
 * not its own and the caller should go on; otherwise it returns an answer, which may itself be a
 * 404. The tests then inspect the status, the extra header lines and body(). Those header lines
 * are one raw string, so the exact comparisons also fix their order and line ends. Sessions do not
 * exist at this level: remote is a flag on the request, and the visitor is passed to page_route as
 * a value.
 */
#include <gtest/gtest.h>

#include "web/assets/serve.h"

namespace veko::web::assets {
namespace {

// The flags remote and gzip and the If-None-Match value keep their defaults, which the tests treat
// as a local request without compression or a cached copy. A test that needs more sets the field
// afterwards.
AssetRequest get(std::string_view target) {
  AssetRequest r;
  r.method = "GET";
  r.target = target;
  return r;
}

TEST(ServeBundle, RevalidationAnswers304WithTagLinesAndNoBody) {
  const UiAsset& people = *admin_bundle("people");
  auto req = get("/ui/bundle/people.js");
  // The matching tag is placed second and marked weak, so both the list parsing and the weak
  // comparison must work to get a 304.
  const std::string header = "\"stale\", W/" + std::string(people.etag);
  req.if_none_match = header;
  auto a = public_asset_route(req);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, "304 Not Modified");
  EXPECT_EQ(a->writer, Writer::head);
  EXPECT_EQ(a->content_type, "application/javascript; charset=utf-8");
  EXPECT_EQ(a->cache_control, "no-cache");
  // A 304 still repeats the tag and Vary, so that a cache can update its stored copy.
  EXPECT_EQ(a->extra_headers, "ETag: " + std::string(people.etag) + "\r\nVary: Accept-Encoding\r\n");
  EXPECT_TRUE(a->body().empty());
}

TEST(ServeBundle, GzipOnlyWhenAcceptedAndVaryAlways) {
  const UiAsset& people = *admin_bundle("people");
  auto plain = *public_asset_route(get("/ui/bundle/people.js"));
  EXPECT_EQ(plain.status, "200 OK");
  EXPECT_EQ(plain.body(), people.body);
  // Vary must also be on the uncompressed answer. Otherwise a shared cache could store it and
  // reuse it without regard to the client's Accept-Encoding.
  EXPECT_NE(plain.extra_headers.find("Vary: Accept-Encoding\r\n"), std::string::npos);
  EXPECT_EQ(plain.extra_headers.find("Content-Encoding"), std::string::npos);

  auto req = get("/ui/bundle/people.js");
  req.gzip = true;
  auto zipped = *public_asset_route(req);
  EXPECT_EQ(zipped.body(), people.gzip_body);
  // The encoding line is expected in front of the tag, so appending it at the end would fail this
  // check.
  EXPECT_TRUE(zipped.extra_headers.starts_with("Content-Encoding: gzip\r\nETag: "));
}

TEST(ServeBundle, UnknownNamesAndTheOtherFamilyAnswerNotFound) {
  // Each target has the shape of a bundle path, so the route claims it and answers 404 instead of
  // passing it on. The last one has an empty name between the prefix and .js.
  for (auto target : {"/ui/bundle/nothing.js", "/self/people.js", "/ui/bundle/access.js", "/ui/bundle/.js"}) {
    auto a = public_asset_route(get(target));
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, "404 Not Found") << target;
    EXPECT_EQ(a->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a->body(), "Not found");
  }
  EXPECT_EQ(public_asset_route(get("/self/approvals.js"))->status, "200 OK");
}

TEST(ServeBundle, TargetsThatAreNotBundleRoutesGoOn) {
  // These give an empty optional, not a 404. The suffix is tested on the whole target, so a query
  // after .js is enough to make the bundle route decline.
  for (auto target : {"/ui/bundle/people", "/ui/bundle/people.js?x=1", "/self/log.js?v=2", "/self", "/login"}) {
    EXPECT_FALSE(public_asset_route(get(target))) << target;
  }
  auto post = get("/ui/bundle/people.js");
  post.method = "POST";
  EXPECT_FALSE(public_asset_route(post));
}

TEST(InstallableApp, OnlyRemoteRequestsGetManifestWorkerAndIcons) {
  for (auto target : {"/manifest.webmanifest", "/sw.js", "/app-icon.png", "/app-icon-192.png",
                      "/app-icon-512.png", "/app-icon-maskable.png", "/apple-touch-icon.png"}) {
    // The same target is tried twice with only remote changed. A local request gets a definite 404
    // and not an empty optional, so no later route can pick the path up.
    auto local = public_asset_route(get(target));
    ASSERT_TRUE(local) << target;
    EXPECT_EQ(local->status, "404 Not Found") << target;
    auto req = get(target);
    req.remote = true;
    auto remote = public_asset_route(req);
    ASSERT_TRUE(remote) << target;
    EXPECT_EQ(remote->status, "200 OK") << target;
  }
  auto req = get("/apple-touch-icon.png");
  req.remote = true;
  const auto icon = *public_asset_route(req);
  EXPECT_EQ(icon.writer, Writer::direct);
  const auto body = icon.body();
  // With Writer::direct the body is the entire HTTP response, and the first blank line separates
  // head from picture. If that line starts at 200 in a body of 1204 bytes, the picture has 1204 -
  // 200 - 4 = 1000 bytes, which Content-Length must state.
  const auto head_end = body.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string_view::npos);
  EXPECT_EQ(body.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                std::to_string(body.size() - head_end - 4) +
                "\r\nConnection: close\r\nCache-Control: max-age=86400\r\nX-Content-Type-Options: "
                "nosniff\r\n\r\n");
  // These are the eight signature bytes that open every PNG file, so the picture starts directly
  // after the head.
  EXPECT_EQ(body.substr(head_end + 4, 8), "\x89PNG\r\n\x1a\n");

  auto sw_req = get("/sw.js");
  sw_req.remote = true;
  const auto sw = *public_asset_route(sw_req);
  EXPECT_EQ(sw.cache_control, "no-cache");
  EXPECT_EQ(sw.extra_headers, "Service-Worker-Allowed: /\r\nContent-Security-Policy: default-src 'self'\r\n");
  auto mf_req = get("/manifest.webmanifest");
  mf_req.remote = true;
  const auto mf = *public_asset_route(mf_req);
  EXPECT_EQ(mf.content_type, "application/manifest+json");
  EXPECT_NE(mf.body().find("\"start_url\":\"/self#attendance\""), std::string_view::npos);
}

TEST(ScenarioPictures, TagFromBytesAndExactNames) {
  auto first = *public_asset_route(get("/assets/scenario-company.webp"));
  auto second = *public_asset_route(get("/assets/scenario-company.webp"));
  EXPECT_EQ(first.status, "200 OK");
  EXPECT_EQ(first.content_type, "image/webp");
  EXPECT_EQ(first.cache_control, "max-age=86400");
  // Two separate requests must give the same tag, or a browser could never revalidate its copy.
  EXPECT_EQ(first.extra_headers, second.extra_headers);
  EXPECT_TRUE(first.body().starts_with("RIFF"));
  EXPECT_EQ(first.extra_headers, "ETag: " + image_etag(first.body()) + "\r\n");
  // Everything under /assets/ is claimed: wrong case, a trailing query and an empty name all
  // answer 404, whereas a bundle path with a query is passed on.
  for (auto target : {"/assets/Scenario-Company.webp", "/assets/scenario-company.webp?x", "/assets/"}) {
    EXPECT_EQ(public_asset_route(get(target))->status, "404 Not Found") << target;
  }
  auto req = get("/assets/scenario-member.webp");
  // scenario_image takes the bare file name, without the /assets/ folder.
  const auto tag = image_etag(*scenario_image("scenario-member.webp"));
  req.if_none_match = tag;
  auto again = *public_asset_route(req);
  EXPECT_EQ(again.status, "304 Not Modified");
  EXPECT_TRUE(again.body().empty());
}

TEST(ImageTag, IsSixtyFourBitFnv1a) {
  // Empty input leaves the standard FNV-1a offset basis untouched. For "a" the byte is XORed in
  // first and the result is then multiplied by the prime; swapping these steps gives a different
  // second value.
  EXPECT_EQ(image_etag(""), "\"img-cbf29ce484222325\"");
  EXPECT_EQ(image_etag("a"), "\"img-af63dc4c8601ec8c\"");
}

TEST(WorkbenchRedirect, OnlyViewDailyKeepsTheDailyPane) {
  struct Case {
    std::string_view target, location;
  } cases[] = {
      {"/attendance-workbench?view=daily", "/#attendance/daily"},
      {"/attendance-workbench?view=DAILY", "/#attendance/schedule"},
      {"/attendance-workbench?view=grid", "/#attendance/schedule"},
      {"/attendance-workbench", "/#attendance/schedule"},
  };
  // The value is compared with its case, so DAILY, any other view and a missing query all lead to
  // the schedule pane.
  for (const auto& c : cases) {
    auto a = workbench_redirect_route(get(c.target));
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, "302 Found");
    EXPECT_EQ(a->extra_headers, "Location: " + std::string(c.location) + "\r\nCache-Control: no-store\r\n")
        << c.target;
  }
}

TEST(Pages, WhoGetsWhichPage) {
  // The first flag marks a signed-in visitor and the second one who is sent from the root to the
  // self-service page. With both false the visitor gets the sign-in page.
  const PageVisitor nobody{}, staff{true, false}, employee{true, true};
  struct Case {
    std::string_view target;
    PageVisitor who;
    std::string_view status, etag_or_location;
  } cases[] = {
      {"/", nobody, "200 OK", login_page_asset().etag},
      {"/login", nobody, "200 OK", login_page_asset().etag},
      {"/login?return=%2Fself", nobody, "200 OK", login_page_asset().etag},
      {"/self", nobody, "302 Found", "/login?return=%2Fself"},
      {"/", staff, "200 OK", index_page_asset().etag},
      {"/?view=people/list", staff, "200 OK", index_page_asset().etag},
      {"/", employee, "302 Found", "/self"},
      {"/self", employee, "200 OK", self_page_asset().etag},
      {"/login", staff, "302 Found", "/back"},
  };
  for (const auto& c : cases) {
    // The last argument is where a signed-in visitor to /login is sent, so the distinctive /back
    // shows that the route uses it and not a fixed path.
    auto a = page_route(get(c.target), c.who, "/back");
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
    // The last column holds a location for a 302 and a tag for a 200, so the status decides which
    // header line to look for.
    const auto want = c.status == "302 Found" ? "Location: " + std::string(c.etag_or_location)
                                              : "ETag: " + std::string(c.etag_or_location);
    EXPECT_NE(a->extra_headers.find(want), std::string::npos) << c.target << a->extra_headers;
  }
  // Without a session the root with a query is not the sign-in page: the router answers 401.
  EXPECT_FALSE(page_route(get("/?view=people/list"), nobody, "/"));
}

TEST(Pages, PageCarriesItsOwnPolicyAndPrivateRevalidation) {
  auto req = get("/");
  req.gzip = true;
  auto a = *page_route(req, {true, false}, "/");
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(a.cache_control, "no-cache, private");
  EXPECT_EQ(a.body(), index_page_asset().gzip_body);
  // csp_header is a complete line with its own line end, so it can be appended unchanged as the
  // last header.
  EXPECT_TRUE(a.extra_headers.ends_with(index_page_asset().csp_header));
  // gzip is still set on this request, so the one tag must revalidate the compressed copy as well
  // as the plain one.
  req.if_none_match = index_page_asset().etag;
  auto b = *page_route(req, {true, false}, "/");
  EXPECT_EQ(b.status, "304 Not Modified");
  EXPECT_EQ(b.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(b.body().empty());
}

}  // namespace
}  // namespace veko::web::assets
