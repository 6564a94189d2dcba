// Helpers for the answers of the local HTTP API.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace agent::http {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

// JSON text as the platform's tools expect it (Go-compatible: see common/json_write.h): object keys
// in the order the value holds them (byte order for nlohmann::json, insertion order for ordered_json).
std::string ToJSON(const nlohmann::ordered_json& v);
std::string ToJSON(const nlohmann::json& v);

void WriteJSON(httplib::Response& res, int status, const nlohmann::ordered_json& v);
void WriteJSON(httplib::Response& res, int status, const nlohmann::json& v);
void WriteText(httplib::Response& res, int status, const std::string& text);

}  // namespace agent::http
