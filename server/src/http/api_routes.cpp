// Routing of /api/ calls, read top to bottom: origin → preflight → method and path →
// content type → token → body (within the call's limit) → the call → one JSON answer.
#include "http/api_routes.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "api/errors.h"
#include "http/cors.h"
#include "http/respond.h"

namespace dayfold {
namespace {

struct ApiCall {
  const httplib::Request& http;
  std::string body;
  std::optional<SessionRow> session;
};

struct ApiRoute {
  size_t max_body;
  bool needs_token;
  std::function<std::string(ApiCall&)> handle;  // gives the answer's JSON text
};

using RouteTable = std::unordered_map<std::string, ApiRoute>;

Json json_object(const ApiCall& call) {
  Json body = Json::parse(call.body, nullptr, false);
  if (body.is_discarded()) throw bad_request("The request body is not valid JSON.");
  if (!body.is_object()) throw bad_request("The request body must be a JSON object.");
  return body;
}

RouteTable make_routes(AccountsApi& accounts, SyncApi& sync) {
  const auto client = [](const ApiCall& c) { return c.http.remote_addr; };
  RouteTable routes;
  routes["/api/register"] = {kAccountBodyLimit, false, [&](ApiCall& c) {
                               return accounts.register_account(json_object(c)).dump();
                             }};
  routes["/api/login"] = {kAccountBodyLimit, false, [&, client](ApiCall& c) {
                            return accounts.login(json_object(c), client(c)).dump();
                          }};
  routes["/api/verify"] = {kAccountBodyLimit, false, [&, client](ApiCall& c) {
                             return accounts.verify(json_object(c), client(c)).dump();
                           }};
  routes["/api/resend"] = {kAccountBodyLimit, false,
                           [&](ApiCall& c) { return accounts.resend(json_object(c)).dump(); }};
  routes["/api/forgot"] = {kAccountBodyLimit, false,
                           [&](ApiCall& c) { return accounts.forgot(json_object(c)).dump(); }};
  routes["/api/reset"] = {kAccountBodyLimit, false, [&, client](ApiCall& c) {
                            return accounts.reset(json_object(c), client(c)).dump();
                          }};
  routes["/api/sync"] = {kSyncBodyLimit, true,
                         [&](ApiCall& c) { return sync.sync(*c.session, c.body); }};
  routes["/api/logout"] = {kAccountBodyLimit, true, [&](ApiCall& c) {
                             json_object(c);
                             return accounts.logout(*c.session).dump();
                           }};
  routes["/api/account/delete"] = {
      kAccountBodyLimit, true, [&, client](ApiCall& c) {
        return accounts.delete_account(json_object(c), *c.session, client(c)).dump();
      }};
  return routes;
}

bool is_api_path(const std::string& path) {
  return path.starts_with("/api/") || path == "/api";
}

std::string bearer_token(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (value.size() <= scheme.size()) return "";
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) !=
        std::tolower(static_cast<unsigned char>(scheme[i]))) {
      return "";
    }
  }
  return value.substr(scheme.size());
}

void send_api_error(httplib::Response& res, const ApiError& error) {
  if (error.retry_after_s()) res.set_header("Retry-After", std::to_string(*error.retry_after_s()));
  send_error(res, error.status(), error.what());
}

// Runs the call and turns every failure into the one error shape; internal details go to the
// log only.
void answer(httplib::Response& res, const ApiRoute& route, ApiCall& call) {
  try {
    std::string body = route.handle(call);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(body), "application/json");
  } catch (const ApiError& error) {
    send_api_error(res, error);
  } catch (const StoreFailure& failure) {
    std::fprintf(stderr, "error: %s (%s)\n", to_string(failure.kind()).c_str(), failure.what());
    const bool transient = failure.kind() == StoreError::busy ||
                           failure.kind() == StoreError::unavailable ||
                           failure.kind() == StoreError::conflict;
    send_error(res, transient ? 503 : 500, to_string(failure.kind()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s (%s)\n", to_string(ServerError::internal).c_str(), e.what());
    send_error(res, 500, to_string(ServerError::internal));
  }
}

// A readable sentence for statuses that httplib sets on its own (before any route ran).
std::string sentence_for(int status) {
  switch (status) {
    case 400:
      return "The request could not be read.";
    case 404:
      return "There is no such API call.";
    case 413:
      return "The request is too large.";
    case 414:
      return "The request address is too long.";
    default:
      return to_string(ServerError::internal);
  }
}

}  // namespace

void register_api_routes(httplib::Server& server, AccountsApi& accounts, SyncApi& sync,
                         std::vector<std::string> allowed_origins) {
  auto routes = std::make_shared<const RouteTable>(make_routes(accounts, sync));
  auto origins = std::make_shared<const std::vector<std::string>>(std::move(allowed_origins));

  // Everything here runs before the body is read.
  server.set_pre_routing_handler(
      [routes, origins](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!is_api_path(req.path)) return R::Unhandled;
        const std::string origin = req.get_header_value("Origin");
        const auto check = check_origin(origin, req.get_header_value("Host"), *origins);
        add_cors_headers(res, check, origin);
        if (check == OriginCheck::refused) {
          send_error(res, 403, "Calls from " + origin + " are not allowed.");
          return R::Handled;
        }
        const auto route = routes->find(req.path);
        if (req.method == "OPTIONS") {
          if (route == routes->end()) {
            send_error(res, 404, sentence_for(404));
          } else {
            add_preflight_headers(res);
            res.set_header("Allow", "POST, OPTIONS");
            res.status = 204;
          }
          return R::Handled;
        }
        if (route == routes->end() || req.method != "POST") {
          send_error(res, 404, sentence_for(404));
          return R::Handled;
        }
        const std::string type = req.get_header_value("Content-Type");
        if (!type.starts_with("application/json")) {
          send_error(res, 415, "Send the request body as JSON (content-type application/json).");
          return R::Handled;
        }
        return R::Unhandled;
      });

  for (const auto& [path, route_entry] : *routes) {
    const ApiRoute* route = &route_entry;
    server.Post(
        path, [routes, route, &accounts](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& read) {
          ApiCall call{req, {}, std::nullopt};
          if (route->needs_token) {
            try {
              call.session = accounts.authenticate(bearer_token(req));
            } catch (const StoreFailure& failure) {
              read([](const char*, size_t) { return true; });
              std::fprintf(stderr, "error: %s (%s)\n", to_string(failure.kind()).c_str(),
                           failure.what());
              send_error(res, 503, to_string(failure.kind()));
              return;
            }
            if (!call.session) {
              // Drain without keeping, so the connection stays usable.
              read([](const char*, size_t) { return true; });
              send_error(res, 401,
                         req.has_header("Authorization") ? "Your sign-in has ended. Sign in again."
                                                         : "Sign in to use this.");
              return;
            }
          }
          // A body over the call's limit is read to its end and dropped, so that the client,
          // still sending, gets the answer instead of a reset connection. Bodies over the
          // server-wide limit are skipped by httplib itself, which then sets 413.
          bool too_large = false;
          const bool complete = read([&](const char* data, size_t length) {
            too_large = too_large || call.body.size() + length > route->max_body;
            if (too_large) {
              call.body.clear();
            } else {
              call.body.append(data, length);
            }
            return true;
          });
          if (too_large || res.status == 413) {
            send_error(res, 413, sentence_for(413));
            return;
          }
          if (!complete) {
            send_error(res, 400, sentence_for(400));
            return;
          }
          answer(res, *route, call);
        });
  }

  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!is_api_path(req.path) || !res.body.empty()) return R::Unhandled;
        send_error(res, res.status, sentence_for(res.status));
        return R::Handled;
      }));
}

}  // namespace dayfold
