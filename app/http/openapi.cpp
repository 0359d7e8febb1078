/*
 * Builds the OpenAPI 3.1 description of the router's documented routes and serves the two
 * documentation pages and their script, style and icon files. DocumentBuilder walks the routes
 * twice, once at their own paths and once under "/api", turning each into an operation with
 * parameters, request body, responses and security. Body and nested schemas become named
 * components through component_name, which remembers each Schema pointer, so a schema shared by
 * several routes, or nested in itself, is written once. Each document gets a fresh builder, so
 * component names and operation IDs are numbered anew each time.
 */
#include "app/http/openapi.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/http/static_files.h"

namespace vc::http {

namespace json = boost::json;

namespace {

// The name under which bearer authentication is declared and referred to by each non-public
// operation.
constexpr const char* SECURITY_SCHEME = "HTTPBearer";
constexpr const char* VALIDATION_ERROR_REF = "#/components/schemas/HTTPValidationError";

std::string component_ref(const std::string& name) { return "#/components/schemas/" + name; }

// Boost.JSON writes every double in exponent form ("1E1"); a whole bound reads
// better, and validates the same, as an integer.
json::value bound(double v) {
  // Whole values below about 9.007e15, where a double still holds every integer exactly, become
  // integers: 10.0 is written as 10, while 2.5 stays a double.
  if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
  return v;
}

std::vector<std::string> path_placeholders(const std::string& path) {
  std::vector<std::string> names;
  std::size_t i = 0;
  // For "/patients/{patient_id}/notes/{note_id}" this gives patient_id and note_id; a "{" with no
  // closing "}" ends the scan.
  while ((i = path.find('{', i)) != std::string::npos) {
    const auto j = path.find('}', i);
    if (j == std::string::npos) break;
    names.push_back(path.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  return names;
}

json::object validation_components() {
  // Describes the 422 body: a "detail" array of items with "loc" (strings or integers), "msg" and
  // "type".
  const json::object string_type{{"type", "string"}};
  json::object loc{
      {"type", "array"},
      {"items",
       json::object{{"anyOf", json::array{string_type, json::object{{"type", "integer"}}}}}}};
  json::object validation_error{
      {"title", "ValidationError"},
      {"type", "object"},
      {"properties",
       json::object{{"loc", std::move(loc)}, {"msg", string_type}, {"type", string_type}}},
      {"required", json::array{"loc", "msg", "type"}}};

  json::object detail{{"type", "array"},
                      {"items", json::object{{"$ref", component_ref("ValidationError")}}}};
  json::object http_validation_error{{"title", "HTTPValidationError"},
                                     {"type", "object"},
                                     {"properties", json::object{{"detail", std::move(detail)}}}};

  return json::object{{"ValidationError", std::move(validation_error)},
                      {"HTTPValidationError", std::move(http_validation_error)}};
}

class DocumentBuilder {
 public:
  json::value build(const Router& router) {
    json::object paths;
    // All root paths first, then their /api twins, so the page reads in
    // declaration order before repeating itself.
    for (const bool api : {false, true}) {
      for (const auto& route : router.routes()) {
        // Routes kept out of the docs are skipped, and root_only routes get no /api twin.
        if (!route->in_docs || (api && route->root_only)) continue;
        const std::string full = api ? "/api" + route->path : route->path;
        // The methods of one path share a single path item; operator[] inserts a null, hence the
        // check before first use.
        auto& item = paths[full];
        if (!item.is_object()) item = json::object{};
        // A second route with the same method and path replaces the first one's operation.
        item.as_object()[lower(route->method)] = operation(*route, full);
      }
    }

    // Moving schemas_ out leaves the builder without components; openapi_document makes a fresh
    // builder for each call.
    json::object schemas = std::move(schemas_);
    // component_name never hands out these two names, so adding them cannot overwrite a body
    // schema.
    for (auto& [name, schema] : validation_components()) schemas[name] = std::move(schema);

    return json::object{
        {"openapi", "3.1.0"},
        {"info",
         json::object{
             {"title", API_TITLE}, {"version", API_VERSION}, {"description", API_DESCRIPTION}}},
        {"paths", std::move(paths)},
        {"components",
         json::object{{"schemas", std::move(schemas)},
                      {"securitySchemes",
                       json::object{{SECURITY_SCHEME, json::object{{"type", "http"},
                                                                   {"scheme", "bearer"},
                                                                   {"bearerFormat", "JWT"}}}}}}}};
  }

 private:
  json::object operation(const Route& route, const std::string& full_path) {
    json::object op;
    if (!route.tag.empty()) op["tags"] = json::array{json::string(route.tag)};
    if (!route.summary.empty()) op["summary"] = route.summary;
    // A route has one access value, so at most one of these descriptions is set.
    if (route.access == Access::Owner) op["description"] = "Owner only.";
    if (route.access == Access::Clinical) op["description"] = "Owner or dentist.";
    // Built from the full path, so a route and its /api twin get different IDs.
    op["operationId"] = operation_id(route.method, full_path);

    json::array params;
    // Placeholders come from the route's own path; its /api twin has the same ones.
    for (const auto& name : path_placeholders(route.path))
      params.push_back(json::object{{"name", name},
                                    {"in", "path"},
                                    {"required", true},
                                    {"schema", json::object{{"type", "string"}}}});
    if (route.query) {
      for (const auto& f : route.query->fields) {
        json::object p{{"name", f.name},
                       {"in", "query"},
                       {"required", f.is_required},
                       {"schema", field_schema(f)}};
        if (!f.doc.empty()) p["description"] = f.doc;
        params.push_back(std::move(p));
      }
    }
    if (!params.empty()) op["parameters"] = std::move(params);

    // Every body is documented as required JSON that refers to its component.
    if (route.body) {
      op["requestBody"] = json::object{
          {"required", true},
          {"content",
           json::object{{"application/json",
                         json::object{{"schema", json::object{{"$ref", component_ref(component_name(
                                                                           route.body))}}}}}}}};
    }

    json::object success{{"description", "Successful Response"}};
    // A 204 answer has no body and so no content entry; other answers get an open schema.
    if (route.status != 204)
      success["content"] =
          json::object{{"application/json", json::object{{"schema", json::object{}}}}};
    json::object responses{{std::to_string(route.status), std::move(success)}};
    // A 422 is listed only when there is input the validator can refuse.
    if (route.body || route.query)
      responses["422"] = json::object{
          {"description", "Validation Error"},
          {"content",
           json::object{{"application/json",
                         json::object{{"schema", json::object{{"$ref", VALIDATION_ERROR_REF}}}}}}}};
    op["responses"] = std::move(responses);

    // Every access level other than Public is documented as needing the bearer token.
    if (route.access != Access::Public)
      op["security"] = json::array{json::object{{SECURITY_SCHEME, json::array{}}}};
    return op;
  }

  // "get" + "/patients/{patient_id}" gives "get_patients_patient_id"; a clash
  // after the squeezing gets a number, as clients generate names from these.
  std::string operation_id(const std::string& method, const std::string& path) {
    std::string id = lower(method);
    bool pending_sep = true;
    // Each run of other characters, "_" included, becomes one separator, so "/a-b" and "/a_b" both
    // squeeze to "get_a_b" and the second becomes "get_a_b_2".
    for (const char c : path) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        if (pending_sep) id += '_';
        pending_sep = false;
        id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else {
        pending_sep = true;
      }
    }
    std::string unique = id;
    // operation_ids_ spans both passes, so numbering takes in every route seen so far in this
    // document.
    for (int n = 2; !operation_ids_.insert(unique).second; ++n)
      unique = id + "_" + std::to_string(n);
    return unique;
  }

  // Each Schema becomes one component. Two different schemas that share a
  // name must not share a component, or one route would document the other's
  // body; the later one gets a numbered name.
  std::string component_name(const Schema* schema) {
    // A schema already named, even one still being built, gets its name back at once.
    if (auto it = names_.find(schema); it != names_.end()) return it->second;
    // An unnamed schema is called "Body" and numbered like the rest: Body, Body_2, and so on.
    const std::string base = schema->name.empty() ? "Body" : schema->name;
    std::string name = base;
    auto taken = [&](const std::string& n) {
      // The two validation component names are reserved, since build adds those components last.
      return schemas_.contains(n) || n == "ValidationError" || n == "HTTPValidationError";
    };
    for (int n = 2; taken(name); ++n) name = base + "_" + std::to_string(n);
    names_[schema] = name;
    schemas_[name] = json::object{};  // claimed before recursing: a schema may nest itself
    // object_schema may come back here through field_schema for nested schemas, which then find
    // their name in names_.
    auto built = object_schema(*schema, name);
    schemas_[name] = std::move(built);
    return name;
  }

  json::object object_schema(const Schema& schema, const std::string& title) {
    json::object properties;
    json::array required;
    for (const auto& f : schema.fields) {
      properties[f.name] = field_schema(f);
      if (f.is_required) required.push_back(json::string(f.name));
    }
    json::object out{{"title", title}, {"type", "object"}, {"properties", std::move(properties)}};
    // The "required" key is left out when no field is required; otherwise it lists names in field
    // order.
    if (!required.empty()) out["required"] = std::move(required);
    return out;
  }

  json::object type_schema(FieldType type, const Schema* nested) {
    switch (type) {
      case FieldType::String:
        return {{"type", "string"}};
      case FieldType::Integer:
        return {{"type", "integer"}};
      case FieldType::Number:
        return {{"type", "number"}};
      case FieldType::Boolean:
        return {{"type", "boolean"}};
      case FieldType::Date:
        return {{"type", "string"}, {"format", "date"}};
      case FieldType::DateTime:
        return {{"type", "string"}, {"format", "date-time"}};
      case FieldType::Object:
        // A nested schema becomes a reference to its own component; an Object field without one is
        // a free-form object.
        if (nested) return {{"$ref", component_ref(component_name(nested))}};
        return {{"type", "object"}};
      case FieldType::Array:
        return {{"type", "array"}};
      case FieldType::Any:
        // An empty schema accepts every value.
        return {};
    }
    return {};
  }

  json::object field_schema(const Field& f) {
    json::object s = type_schema(f.type, f.type == FieldType::Object ? f.nested : nullptr);
    // Items take their type from item_type, using the nested schema only when the items are
    // objects.
    if (f.type == FieldType::Array)
      s["items"] = type_schema(f.item_type, f.item_type == FieldType::Object ? f.nested : nullptr);

    // Only the limits the validator enforces for this type are documented.
    if (f.type == FieldType::String) {
      if (f.min_len) s["minLength"] = static_cast<std::int64_t>(*f.min_len);
      if (f.max_len) s["maxLength"] = static_cast<std::int64_t>(*f.max_len);
      if (!f.choices.empty()) {
        json::array values;
        for (const auto& c : f.choices) values.push_back(json::string(c));
        // A nullable choice field also lists null, which the enum would otherwise exclude.
        if (f.is_nullable) values.push_back(nullptr);
        s["enum"] = std::move(values);
      }
    }
    if (f.type == FieldType::Array) {
      if (f.min_len) s["minItems"] = static_cast<std::int64_t>(*f.min_len);
      if (f.max_len) s["maxItems"] = static_cast<std::int64_t>(*f.max_len);
    }
    if (f.type == FieldType::Integer || f.type == FieldType::Number) {
      if (f.min_value) s["minimum"] = bound(*f.min_value);
      if (f.max_value) s["maximum"] = bound(*f.max_value);
    }

    if (f.is_nullable) {
      // A nullable type widens, e.g. {"type":"string"} to {"type":["string","null"]}; a $ref
      // cannot take a type list, so it is wrapped in anyOf with a null type. A schema with
      // neither, such as Any, is left as it is.
      if (auto* t = s.if_contains("type")) {
        *t = json::array{*t, "null"};
      } else if (auto* ref = s.if_contains("$ref")) {
        json::value target = *ref;
        s.erase("$ref");
        s["anyOf"] =
            json::array{json::object{{"$ref", std::move(target)}}, json::object{{"type", "null"}}};
      }
    }
    // The default is written exactly as the field stores it.
    if (f.default_value) s["default"] = *f.default_value;
    if (!f.doc.empty()) s["description"] = f.doc;
    return s;
  }

  // Components collected while building operations, keyed by their final name.
  json::object schemas_;
  // Schema pointer to component name, so one Schema object always maps to one component.
  std::map<const Schema*, std::string> names_;
  // Operation IDs already handed out in this document.
  std::set<std::string> operation_ids_;
};

// The page loads its description from /openapi.json and its script, style and icon from
// /docs/assets, which docs_asset serves.
constexpr const char* SWAGGER_PAGE = R"html(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Vellumcrest Clinic API - Swagger UI</title>
  <link rel="icon" type="image/png" href="/docs/assets/favicon-32x32.png">
  <link rel="stylesheet" href="/docs/assets/swagger-ui.css">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="/docs/assets/swagger-ui-bundle.js"></script>
  <script>
    // validatorUrl null: the default would fetch a badge from an outside site.
    window.ui = SwaggerUIBundle({
      url: "/openapi.json",
      dom_id: "#swagger-ui",
      deepLinking: true,
      validatorUrl: null
    });
  </script>
</body>
</html>
)html";

// Loads /openapi.json and the standalone bundle under /redoc/assets, also served by docs_asset.
constexpr const char* REDOC_PAGE = R"html(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Vellumcrest Clinic API - ReDoc</title>
  <style>body { margin: 0; padding: 0; }</style>
</head>
<body>
  <redoc spec-url="/openapi.json"></redoc>
  <script src="/redoc/assets/redoc.standalone.js"></script>
</body>
</html>
)html";

// One documentation asset: its public URL, its file and the content type it is served with.
struct DocAsset {
  std::string_view url;
  std::string_view file;  // under node_modules
  std::string_view content_type;
};

// The only asset URLs served; each maps to a fixed file, so a request path never becomes part of a
// file path.
constexpr DocAsset DOC_ASSETS[] = {
    {"/docs/assets/swagger-ui-bundle.js", "swagger-ui-dist/swagger-ui-bundle.js",
     "text/javascript"},
    {"/docs/assets/swagger-ui.css", "swagger-ui-dist/swagger-ui.css", "text/css"},
    {"/docs/assets/favicon-32x32.png", "swagger-ui-dist/favicon-32x32.png", "image/png"},
    {"/redoc/assets/redoc.standalone.js", "redoc/bundles/redoc.standalone.js", "text/javascript"},
};

}  // namespace

// A fresh builder per call keeps component and ID numbering independent between documents.
json::value openapi_document(const Router& router) { return DocumentBuilder{}.build(router); }

Response docs_page() { return Response::text(SWAGGER_PAGE, "text/html; charset=utf-8"); }

Response redoc_page() { return Response::text(REDOC_PAGE, "text/html; charset=utf-8"); }

std::optional<Response> docs_asset(const std::filesystem::path& node_modules,
                                   std::string_view path) {
  // Paths must match a table URL exactly; any other path gives nullopt for the caller to handle.
  for (const auto& asset : DOC_ASSETS)
    if (path == asset.url)
      return file_response(node_modules / asset.file, std::string(asset.content_type));
  return std::nullopt;
}

}  // namespace vc::http
