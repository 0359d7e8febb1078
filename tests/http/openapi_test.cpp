/*
 * Checks the OpenAPI document built from a Router, and the documentation pages and asset files
 * served next to it. OpenApiTest builds the document from one sample router before each test,
 * serialises it and parses it back, and each test reads one slice of it: paths and /api twins,
 * operations, components, security and operation ids. DocsAssetTest writes small files under a
 * temporary node_modules tree and checks that docs_asset answers only a fixed set of asset URLs,
 * and that the pages load nothing else. A last test repeats the page check against the installed
 * packages when they are present.
 */
#include "app/http/openapi.h"

#include "app/core/source_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vc::http {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// NoteIn refers to Address twice, once as a nullable object and once as array items; both must
// resolve to the one Address component.
const Schema kAddress{"Address", {Field::string("city").required()}};

// Has one field of each kind and each modifier. BodySchemaBecomesAComponent expects an exact
// schema for every one, e.g. nullable turns "string" into ["string", "null"], adds null to an
// enum, and wraps an object reference in anyOf.
const Schema kNoteIn{
    "NoteIn",
    {
        Field::string("text").required().min_length(1).max_length(500).describe("What was seen"),
        Field::date("visit_on").required(),
        Field::datetime("seen_at").nullable(),
        Field::integer("tooth").min(11).max(85),
        Field::number("fee").min(0.5),
        Field::boolean("urgent").def(false),
        Field::string("kind").one_of({"exam", "review"}).nullable(),
        Field::object("address", &kAddress).nullable(),
        Field::object("extra"),
        Field::array("tags", FieldType::String).max_length(5),
        Field::array("contacts", FieldType::Object, &kAddress).min_length(1),
        Field::any("payload"),
    }};

// Used only as a query schema, so its three fields become query parameters in this order and no
// ListQuery component may appear.
const Schema kListQuery{"ListQuery",
                        {Field::string("q"), Field::integer("limit").def(50).min(1).max(200),
                         Field::string("status").required()}};

// A schema that contains itself must not send the document builder round in circles.
const Schema kTree{"Tree",
                   {Field::string("label"), Field::array("children", FieldType::Object, &kTree)}};

// Two different shapes that happen to share a name.
const Schema kBodyA{"Body", {Field::string("a").required()}};
// kBodyA and kBodyB share the name "Body" but differ in shape; the document must give each a
// component of its own.
const Schema kBodyB{"Body", {Field::integer("b").required()}};

// Builds a route with the given method, path and access, defaulting to Staff, whose handler only
// returns JSON null; the tests read only what the document says about the route.
Route route(std::string method, std::string path, Access access = Access::Staff) {
  Route r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.access = access;
  r.handler = [](Context&) { return json::value(nullptr); };
  return r;
}

// Covers the cases the tests look for: a path parameter with a body and status 201, a query
// schema, a public root-only route, a route hidden from the docs, public and owner access, a
// self-nesting body, and two paths that differ only by "-" against "_".
Router sample_router() {
  Router router;
  {
    auto r = route("POST", "/patients/{patient_id}/notes");
    r.body = &kNoteIn;
    r.status = 201;
    r.summary = "Add a note";
    r.tag = "notes";
    router.add(std::move(r));
  }
  {
    auto r = route("GET", "/patients");
    r.query = &kListQuery;
    r.summary = "List patients";
    r.tag = "patients";
    router.add(std::move(r));
  }
  {
    auto r = route("GET", "/health", Access::Public);
    r.root_only = true;
    router.add(std::move(r));
  }
  {
    auto r = route("GET", "/internal");
    r.in_docs = false;
    router.add(std::move(r));
  }
  router.add(route("GET", "/public/reschedule/{token}", Access::Public));
  router.add(route("DELETE", "/patients/{patient_id}", Access::Owner));
  {
    auto r = route("POST", "/trees");
    r.body = &kTree;
    router.add(std::move(r));
  }
  {
    auto r = route("POST", "/a-b");
    r.body = &kBodyA;
    router.add(std::move(r));
  }
  {
    auto r = route("POST", "/a_b");
    r.body = &kBodyB;
    router.add(std::move(r));
  }
  return router;
}

// paths(), op() and component() reach in with at(), which throws when a key is absent, so a
// missing path, method or component fails the test rather than passing silently.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A round trip through text proves the document serialises as valid JSON.
    doc_ = json::parse(json::serialize(openapi_document(sample_router()))).as_object();
  }
  const json::object& paths() const { return doc_.at("paths").as_object(); }
  const json::object& op(const std::string& path, const std::string& method) const {
    return paths().at(path).at(method).as_object();
  }
  const json::object& component(const std::string& name) const {
    return doc_.at("components").at("schemas").at(name).as_object();
  }

  json::object doc_;
};

// The version fields and the info object must match exactly, so editing the title or description
// means editing this expectation.
TEST_F(OpenApiTest, DescribesTheService) {
  EXPECT_EQ(doc_.at("openapi"), "3.1.0");
  EXPECT_EQ(doc_.at("info"), json::parse(R"({"title": "Vellumcrest Clinic API",
    "version": "0.1.0",
    "description": "Patients, appointments and staff-assisted WhatsApp messaging."})"));
}

// The route's status 201 replaces the default 200 response. A 422 response is added because the
// route takes a body, and Staff access adds bearer security.
TEST_F(OpenApiTest, RouteWithPathParameterAndBody) {
  const auto& o = op("/patients/{patient_id}/notes", "post");
  EXPECT_EQ(o.at("summary"), "Add a note");
  EXPECT_EQ(o.at("tags"), json::parse(R"(["notes"])"));
  EXPECT_EQ(o.at("parameters"), json::parse(R"([{"name": "patient_id", "in": "path",
    "required": true, "schema": {"type": "string"}}])"));
  EXPECT_EQ(o.at("requestBody").at("content").at("application/json").at("schema"),
            json::parse(R"({"$ref": "#/components/schemas/NoteIn"})"));
  const auto& responses = o.at("responses").as_object();
  EXPECT_TRUE(responses.contains("201"));
  EXPECT_FALSE(responses.contains("200"));
  EXPECT_EQ(responses.at("422").at("content").at("application/json").at("schema"),
            json::parse(R"({"$ref": "#/components/schemas/HTTPValidationError"})"));
  EXPECT_EQ(o.at("security"), json::parse(R"([{"HTTPBearer": []}])"));
}

// "required" holds only the fields marked required, in declaration order: text and visit_on out of
// twelve.
TEST_F(OpenApiTest, BodySchemaBecomesAComponent) {
  const auto& c = component("NoteIn");
  EXPECT_EQ(c.at("type"), "object");
  EXPECT_EQ(c.at("required"), json::parse(R"(["text", "visit_on"])"));

  const auto& props = c.at("properties").as_object();
  struct Case {
    const char* field;
    const char* schema;
  };
  const Case cases[] = {
      {"text",
       R"({"type": "string", "minLength": 1, "maxLength": 500, "description": "What was seen"})"},
      {"visit_on", R"({"type": "string", "format": "date"})"},
      {"seen_at", R"({"type": ["string", "null"], "format": "date-time"})"},
      {"tooth", R"({"type": "integer", "minimum": 11, "maximum": 85})"},
      {"fee", R"({"type": "number", "minimum": 0.5})"},
      {"urgent", R"({"type": "boolean", "default": false})"},
      {"kind", R"({"type": ["string", "null"], "enum": ["exam", "review", null]})"},
      {"address", R"({"anyOf": [{"$ref": "#/components/schemas/Address"}, {"type": "null"}]})"},
      {"extra", R"({"type": "object"})"},
      {"tags", R"({"type": "array", "items": {"type": "string"}, "maxItems": 5})"},
      {"contacts",
       R"({"type": "array", "items": {"$ref": "#/components/schemas/Address"}, "minItems": 1})"},
      {"payload", R"({})"},
  };
  // Checking the count first ensures that no field beyond the listed cases is emitted.
  EXPECT_EQ(props.size(), std::size(cases));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.field);
    ASSERT_TRUE(props.contains(cs.field));
    EXPECT_EQ(props.at(cs.field), json::parse(cs.schema)) << json::serialize(props.at(cs.field));
  }

  // The nested schema is a component of its own.
  EXPECT_EQ(component("Address").at("required"), json::parse(R"(["city"])"));
}

// Each query field becomes one parameter in declaration order; required is false unless the field
// is marked, and def() shows up as "default" after the bounds.
TEST_F(OpenApiTest, QuerySchemaBecomesParameters) {
  const auto& o = op("/patients", "get");
  EXPECT_EQ(o.at("parameters"), json::parse(R"([
    {"name": "q", "in": "query", "required": false, "schema": {"type": "string"}},
    {"name": "limit", "in": "query", "required": false,
     "schema": {"type": "integer", "minimum": 1, "maximum": 200, "default": 50}},
    {"name": "status", "in": "query", "required": true, "schema": {"type": "string"}}])"));
  EXPECT_FALSE(o.contains("requestBody"));
  EXPECT_TRUE(o.at("responses").as_object().contains("422"));
  // Query shapes are spelled out as parameters, not as components.
  EXPECT_FALSE(doc_.at("components").at("schemas").as_object().contains("ListQuery"));
}

// A 422 response refers to HTTPValidationError, whose detail is an array of ValidationError items,
// each requiring loc, msg and type.
TEST_F(OpenApiTest, ValidationErrorComponents) {
  EXPECT_EQ(component("HTTPValidationError").at("properties").at("detail"),
            json::parse(R"({"type": "array",
              "items": {"$ref": "#/components/schemas/ValidationError"}})"));
  EXPECT_EQ(component("ValidationError").at("required"), json::parse(R"(["loc", "msg", "type"])"));
}

// Every documented route appears at its own path and again under an /api prefix; root_only keeps
// /health off the prefixed path, and in_docs = false drops /internal from both.
TEST_F(OpenApiTest, RoutesAppearAtTheRootAndUnderApi) {
  struct Case {
    const char* path;
    const char* method;
    bool listed;
  };
  const Case cases[] = {
      {"/patients/{patient_id}/notes", "post", true},
      {"/api/patients/{patient_id}/notes", "post", true},
      {"/patients", "get", true},
      {"/api/patients", "get", true},
      {"/health", "get", true},
      {"/api/health", "get", false},  // root only
      {"/internal", "get", false},    // left out of the documentation
      {"/api/internal", "get", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* item = paths().if_contains(c.path);
    EXPECT_EQ(item != nullptr && item->as_object().contains(c.method), c.listed);
  }
  // Both methods of one path share its entry.
  EXPECT_TRUE(paths().at("/api/patients/{patient_id}").as_object().contains("delete"));

  // The /api twin documents the same operation under its own id.
  auto root = op("/patients/{patient_id}/notes", "post");
  // root and api are copies (auto, not a reference), so erasing operationId leaves doc_ untouched.
  // With the ids removed, the two operations must be identical.
  auto api = op("/api/patients/{patient_id}/notes", "post");
  EXPECT_NE(root.at("operationId"), api.at("operationId"));
  root.erase("operationId");
  api.erase("operationId");
  EXPECT_EQ(root, api);
}

// Walks every operation under every path, /api twins included; set::insert returns false on a
// repeat, which fails the check and names the path.
TEST_F(OpenApiTest, OperationIdsAreUnique) {
  std::set<std::string> seen;
  for (const auto& [path, item] : paths())
    for (const auto& [method, o] : item.as_object()) {
      const auto id = std::string(o.at("operationId").as_string());
      EXPECT_TRUE(seen.insert(id).second) << id << " repeated at " << method << " " << path;
    }
  // "/a-b" and "/a_b" squeeze to the same text.
  EXPECT_NE(op("/a-b", "post").at("operationId"), op("/a_b", "post").at("operationId"));
}

// Follows each body's $ref, which must differ even though both schemas are named "Body".
TEST_F(OpenApiTest, SchemasSharingANameKeepTheirOwnShape) {
  const auto ref_a = op("/a-b", "post")
                         .at("requestBody")
                         .at("content")
                         .at("application/json")
                         .at("schema")
                         .at("$ref")
                         .as_string();
  const auto ref_b = op("/a_b", "post")
                         .at("requestBody")
                         .at("content")
                         .at("application/json")
                         .at("schema")
                         .at("$ref")
                         .as_string();
  ASSERT_NE(ref_a, ref_b);
  const std::string prefix = "#/components/schemas/";
  // Cutting "#/components/schemas/" off the reference leaves the component name to look up.
  const auto& a = component(std::string(ref_a).substr(prefix.size()));
  const auto& b = component(std::string(ref_b).substr(prefix.size()));
  EXPECT_TRUE(a.at("properties").as_object().contains("a"));
  EXPECT_TRUE(b.at("properties").as_object().contains("b"));
}

// A schema that contains itself must be referred to by $ref and not be expanded inline.
TEST_F(OpenApiTest, SelfNestingSchemaRefersToItself) {
  EXPECT_EQ(component("Tree").at("properties").at("children"),
            json::parse(R"({"type": "array", "items": {"$ref": "#/components/schemas/Tree"}})"));
}

// Public routes carry no security entry, on either path; Staff and Owner routes carry it, and the
// HTTPBearer scheme is declared as http bearer.
TEST_F(OpenApiTest, SecurityFollowsAccess) {
  struct Case {
    const char* path;
    const char* method;
    bool secured;
  };
  const Case cases[] = {
      {"/health", "get", false},
      {"/public/reschedule/{token}", "get", false},
      {"/api/public/reschedule/{token}", "get", false},
      {"/patients", "get", true},
      {"/patients/{patient_id}", "delete", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(op(c.path, c.method).contains("security"), c.secured);
  }
  EXPECT_EQ(doc_.at("components").at("securitySchemes").at("HTTPBearer").at("type"), "http");
  EXPECT_EQ(doc_.at("components").at("securitySchemes").at("HTTPBearer").at("scheme"), "bearer");

  // Without a body or a query there is nothing to fail validation.
  EXPECT_FALSE(op("/health", "get").at("responses").as_object().contains("422"));
}

// ---- documentation pages and their assets --------------------------------

class TempDir {
 public:
  // The name joins a random number with a counter shared across the process, so two TempDirs in
  // one run, or in runs side by side, get different directories.
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / ("vc-openapi-" + std::to_string(std::random_device{}()) +
                                         "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  // Uses the error_code overload so that a failed removal cannot throw from the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent directories first; binary mode writes the content byte for byte.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Collects the value of each double-quoted src or href attribute in page order; single-quoted or
// unquoted attributes are not matched.
std::vector<std::string> asset_urls(const std::string& html) {
  static const std::regex attr(R"re((?:src|href)="([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(html.begin(), html.end(), attr), end; it != end; ++it)
    out.push_back((*it)[1].str());
  return out;
}

// Each file holds its own relative path as its content, so ServesTheListedFiles can tell from a
// body which file came back. The extra files are present so that RefusesAnythingElse shows that a
// file on disk is still refused unless it is listed.
class DocsAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = tmp_.path() / "node_modules";
    // The packages hold far more than the pages need; only the listed files are answered.
    for (const char* f :
         {"swagger-ui-dist/swagger-ui-bundle.js", "swagger-ui-dist/swagger-ui.css",
          "swagger-ui-dist/favicon-32x32.png", "swagger-ui-dist/swagger-ui.js",
          "swagger-ui-dist/index.html", "swagger-ui-dist/swagger-ui-bundle.js.map",
          "redoc/bundles/redoc.standalone.js", "redoc/bundles/redoc.lib.js", "redoc/package.json"})
      write(modules_ / f, f);
    write(tmp_.path() / "package.json", "package.json");
  }
  TempDir tmp_;
  fs::path modules_;
};

TEST_F(DocsAssetTest, PagesLoadOnlyLocalAssetsThatAreServed) {
  struct Case {
    const char* name;
    Response page;
  };
  const Case cases[] = {{"docs", docs_page()}, {"redoc", redoc_page()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.page.status, 200);
    EXPECT_EQ(c.page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(c.page.body, ::testing::HasSubstr("/openapi.json"));
    EXPECT_THAT(c.page.body, Not(::testing::HasSubstr("http://")));
    EXPECT_THAT(c.page.body, Not(::testing::HasSubstr("https://")));
    const auto urls = asset_urls(c.page.body);
    EXPECT_FALSE(urls.empty());
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      EXPECT_FALSE(url.starts_with("//"));  // protocol-relative is a CDN too
      EXPECT_TRUE(docs_asset(modules_, url).has_value());
    }
  }
  EXPECT_THAT(docs_page().body, ::testing::HasSubstr(R"(url: "/openapi.json")"));
  EXPECT_THAT(docs_page().body, ::testing::HasSubstr(R"(dom_id: "#swagger-ui")"));
}

// /docs/assets/ names map into swagger-ui-dist and /redoc/assets/ names into redoc/bundles; the
// body must be that file's content, with a content type that follows its extension.
TEST_F(DocsAssetTest, ServesTheListedFiles) {
  struct Case {
    const char* url;
    const char* body;
    const char* type;
  };
  const Case cases[] = {
      {"/docs/assets/swagger-ui-bundle.js", "swagger-ui-dist/swagger-ui-bundle.js",
       "text/javascript"},
      {"/docs/assets/swagger-ui.css", "swagger-ui-dist/swagger-ui.css", "text/css"},
      {"/docs/assets/favicon-32x32.png", "swagger-ui-dist/favicon-32x32.png", "image/png"},
      {"/redoc/assets/redoc.standalone.js", "redoc/bundles/redoc.standalone.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = docs_asset(modules_, c.url);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header("Content-Type"), c.type);
  }
}

// Refused: files that exist but are not listed, ".." paths out of the tree, another letter case,
// the other page's prefix, the /api prefix, a missing assets segment, the bare directory and an
// empty URL. Each gives an empty optional, not an error response.
TEST_F(DocsAssetTest, RefusesAnythingElse) {
  const char* cases[] = {
      "/docs/assets/swagger-ui.js",
      "/docs/assets/index.html",
      "/docs/assets/swagger-ui-bundle.js.map",
      "/docs/assets/../../package.json",
      "/docs/assets/../../redoc/package.json",
      "/redoc/assets/redoc.lib.js",
      "/redoc/assets/swagger-ui.css",
      "/docs/assets/",
      "/docs/assets/SWAGGER-UI.CSS",
      "/api/docs/assets/swagger-ui.css",
      "/docs/swagger-ui.css",
      "",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(docs_asset(modules_, url).has_value());
  }
}

// Removing one package empties only its own assets; the other page's files are still served.
TEST_F(DocsAssetTest, MissingPackageGivesNothing) {
  fs::remove_all(modules_ / "redoc");
  EXPECT_FALSE(docs_asset(modules_, "/redoc/assets/redoc.standalone.js").has_value());
  EXPECT_TRUE(docs_asset(modules_, "/docs/assets/swagger-ui.css").has_value());
}

// The installed npm packages still hold the files under the names the pages use.
TEST(DocsAssetInstalled, InstalledPackagesProvideEveryAsset) {
  // The test is skipped rather than failed when the packages have not been installed under the
  // source directory.
  const fs::path modules = vc::core::source_dir() / "node_modules";
  if (!fs::is_directory(modules)) GTEST_SKIP() << "npm packages not installed at " << modules;
  for (const auto& page : {docs_page(), redoc_page()})
    for (const auto& url : asset_urls(page.body)) {
      SCOPED_TRACE(url);
      auto r = docs_asset(modules, url);
      // ASSERT stops the test at the first asset that the installed packages do not provide, and
      // each asset found must be non-empty.
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->body.empty());
    }
}

}  // namespace
}  // namespace vc::http
