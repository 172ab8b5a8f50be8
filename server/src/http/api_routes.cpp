// Routing of /api/ calls, read top to bottom: origin → preflight → method and path →
// content type → token (before the body is read, so that nobody without a session makes the
// server buffer a sync body) → body within the call's limit → the call → one JSON answer.
// The calls that check or set a password run on the hashing pool, the others on the database
// pool; client addresses take turns there, and within one its accounts (calls with a session)
// and its own calls (calls without one, and every token check), so that one address's or one
// account's calls wait behind each other, not others'.
#include "http/api_routes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "api/client_address.h"
#include "api/errors.h"
#include "http/cors.h"
#include "http/media_type.h"
#include "http/respond.h"

namespace dayfold {
namespace {

// One call: its parsed request, body, the client it counts for in the throttles and, for
// calls that need a token, the caller's session.
struct ApiCall {
  const Request& http;
  std::string body;
  std::string client;
  const std::optional<SessionRow>& session;
};

// Whose calls wait behind each other in the route's pool.
enum class Lane { client, account };

struct ApiRoute {
  size_t max_body;
  bool needs_token;
  Route::Work work;
  Lane lane;
  std::function<Json(ApiCall&)> handle;  // gives the answer object
  // Set instead of handle where the answer is JSON text already.
  std::function<std::string(ApiCall&)> handle_text;
};

using RouteTable = std::unordered_map<std::string, ApiRoute>;

Json json_object(const ApiCall& call) {
  Json body = Json::parse(call.body, nullptr, false);
  if (body.is_discarded()) throw bad_request("The request body is not valid JSON.");
  if (!body.is_object()) throw bad_request("The request body must be a JSON object.");
  return body;
}

const std::string& client(const ApiCall& call) {
  return call.client;
}

void add_account_routes(RouteTable& routes, AccountsApi& accounts) {
  const auto open = [&](Route::Work work, auto call) {
    return ApiRoute{kAccountBodyLimit, false, work, Lane::client, call, {}};
  };
  constexpr auto hashing = Route::Work::hashing;
  constexpr auto database = Route::Work::database;
  routes["/api/register"] = open(
      hashing, [&](ApiCall& c) { return accounts.register_account(json_object(c), client(c)); });
  routes["/api/login"] =
      open(hashing, [&](ApiCall& c) { return accounts.login(json_object(c), client(c)); });
  routes["/api/verify"] =
      open(database, [&](ApiCall& c) { return accounts.verify(json_object(c), client(c)); });
  routes["/api/resend"] =
      open(database, [&](ApiCall& c) { return accounts.resend(json_object(c), client(c)); });
  routes["/api/forgot"] =
      open(database, [&](ApiCall& c) { return accounts.forgot(json_object(c), client(c)); });
  routes["/api/reset"] =
      open(hashing, [&](ApiCall& c) { return accounts.reset(json_object(c), client(c)); });
}

void add_session_routes(RouteTable& routes, AccountsApi& accounts) {
  routes["/api/logout"] = {kAccountBodyLimit, true, Route::Work::database, Lane::account,
                           [&](ApiCall& c) {
                             json_object(c);
                             return accounts.logout(*c.session);
                           },
                           {}};
  routes["/api/account/delete"] = {
      kAccountBodyLimit, true, Route::Work::hashing, Lane::client,
      [&](ApiCall& c) { return accounts.delete_account(json_object(c), *c.session, client(c)); },
      {}};
}

void add_sync_routes(RouteTable& routes, SyncApi& sync) {
  routes["/api/sync"] = {kSyncBodyLimit, true, Route::Work::database, Lane::account, {},
                         [&](ApiCall& c) {
                           return sync.sync(*c.session, c.body);
                         }};
}

std::string bearer_token(const Request& req) {
  const std::string value = req.header("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (value.size() <= scheme.size() ||
      !equal_ignoring_case(std::string_view(value).substr(0, scheme.size()), scheme)) {
    return "";
  }
  return value.substr(scheme.size());
}

Response no_such_call() {
  return error_response(404, "There is no such API call.");
}

// The route of one call once the checks on its head have passed.
Route call_route(const ApiRoute& api, const Request& head, AccountsApi& accounts,
                 const std::string& trusted_proxy) {
  Route route;
  route.body_limit = api.max_body;
  route.work = api.work;
  std::string client =
      client_address(head.remote_addr, head.header("X-Forwarded-For"), trusted_proxy);
  auto session = std::make_shared<std::optional<SessionRow>>();
  route.client = throttle_client_key(client);
  if (api.lane == Lane::account) {
    route.lane = [session] {
      return *session ? "account " + std::to_string((*session)->account_id) : std::string();
    };
  }
  if (api.needs_token) {
    // Checked in the client's turn: one client's token checks, good or bad, wait behind each
    // other, never in the turns other clients' calls need.
    route.admit = [&accounts, session](const Request& req) -> std::optional<Response> {
      *session = accounts.authenticate(bearer_token(req));
      if (*session) return std::nullopt;
      return error_response(401, req.has_header("Authorization")
                                     ? "Your sign-in has ended. Sign in again."
                                     : "Sign in to use this.");
    };
  }
  route.handle = [&api, session, client = std::move(client)](const Request& req,
                                                             std::string body) {
    ApiCall call{req, std::move(body), client, *session};
    if (api.handle_text) return json_response(200, api.handle_text(call));
    return json_response(200, api.handle(call).dump());
  };
  return route;
}

}  // namespace

bool is_api_path(const std::string& path) {
  return path.starts_with("/api/") || path == "/api";
}

Router api_router(AccountsApi& accounts, SyncApi& sync, std::vector<std::string> allowed_origins,
                  std::string trusted_proxy) {
  auto routes = std::make_shared<RouteTable>();
  add_account_routes(*routes, accounts);
  add_session_routes(*routes, accounts);
  add_sync_routes(*routes, sync);
  auto origins = std::make_shared<const std::vector<std::string>>(std::move(allowed_origins));
  auto proxy = std::make_shared<const std::string>(std::move(trusted_proxy));

  return [routes, origins, proxy, &accounts](const Request& req) {
    const std::string origin = req.header("Origin");
    const auto check = check_origin(origin, req.header("Host"), *origins);
    Route route;
    const auto answer = [&](Response res) {
      route.answer = std::move(res);
      return route;
    };
    if (check == OriginCheck::refused) {
      route.answer_headers = cors_headers(check, origin);
      return answer(error_response(403, "Calls from " + origin + " are not allowed."));
    }
    const auto found = routes->find(req.path);
    if (req.method == "OPTIONS") {
      route.answer_headers = cors_headers(check, origin);
      if (found == routes->end()) return answer(no_such_call());
      Response preflight;
      preflight.status = 204;
      add_preflight_headers(preflight);
      preflight.set_header("Allow", "POST, OPTIONS");
      return answer(std::move(preflight));
    }
    if (found != routes->end() && req.method == "POST") {
      if (!is_media_type(req.header("Content-Type"), "application/json")) {
        route.answer =
            error_response(415, "Send the request body as JSON (content-type application/json).");
      } else {
        route = call_route(found->second, req, accounts, *proxy);
      }
    } else {
      route.answer = no_such_call();
    }
    route.answer_headers = cors_headers(check, origin);
    return route;
  };
}

}  // namespace dayfold
