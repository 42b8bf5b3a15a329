/*
 * Looks up named parameters in a device entry's Params array and turns them into text, an integer
 * or a yes/no value, all through find_param (param_true goes through param_text). param_position
 * reports the JSON position of the same element for problem lines. A thread-local directory, set
 * and later restored by ParamsFileDirScope, decides where relative file names are taken from, and
 * it falls back to Program_dir when empty.
 */
#include "config/device_params.h"

#include <cstring>

#include "base/paths.h"
#include "config/settings.h"

namespace velmord {

const rapidjson::Value* find_param(const rapidjson::Value& entry, const char* name) {
    const rapidjson::Value* params = json_member(entry, "Params");
    if (params == nullptr || !params->IsArray()) return nullptr;
    const rapidjson::Value* found = nullptr;
    size_t len = std::strlen(name);
    for (const auto& p : params->GetArray()) {
        const rapidjson::Value* n = json_member(p, "Name");
        if (n == nullptr || !n->IsString()) continue;
        // Comparing the length before memcmp keeps a name that is only a prefix, such as "Port"
        // against "PortX", from matching. The loop does not stop at a match, so a later element
        // with the same name replaces the earlier one.
        if (n->GetStringLength() == len && std::memcmp(n->GetString(), name, len) == 0) {
            // A matching element with no "Value" returns this static null value instead of
            // nullptr. Callers then see the parameter as present rather than getting nullopt, and
            // json_as_text or json_as_int receive a null Value.
            static const rapidjson::Value null_value;  // present without "Value"
            const rapidjson::Value* v = json_member(p, "Value");
            found = v != nullptr ? v : &null_value;
        }
    }
    return found;
}

std::string param_position(const rapidjson::Value& entry, const char* name) {
    const rapidjson::Value* params = json_member(entry, "Params");
    std::string at = "/Params";
    if (params == nullptr || !params->IsArray()) return at;
    for (rapidjson::SizeType k = 0; k < params->Size(); ++k) {
        const rapidjson::Value* n = json_member((*params)[k], "Name");
        // Later matches overwrite earlier ones, as in find_param. For example, a match at index 3
        // gives "/Params/3/Value".
        if (n != nullptr && n->IsString() && std::strcmp(n->GetString(), name) == 0)
            at = "/Params/" + std::to_string(k) + "/Value";
    }
    return at;
}

std::optional<std::string> param_text(const rapidjson::Value& entry, const char* name) {
    const rapidjson::Value* v = find_param(entry, name);
    if (v == nullptr) return std::nullopt;
    return json_as_text(v);
}

std::optional<int32_t> param_int(const rapidjson::Value& entry, const char* name) {
    const rapidjson::Value* v = find_param(entry, name);
    if (v == nullptr) return std::nullopt;
    return json_as_int(v);
}

std::optional<bool> param_true(const rapidjson::Value& entry, const char* name) {
    auto t = param_text(entry, name);
    if (!t) return std::nullopt;
    return *t == "True";
}

const rapidjson::Value* entry_tags(const rapidjson::Value& entry) {
    const rapidjson::Value* t = json_member(entry, "tags");
    if (t == nullptr || !t->IsArray()) return nullptr;
    return t;
}

namespace {
// Because this is thread_local, a scope opened on one thread leaves the directory seen by other
// threads unchanged.
thread_local std::string g_params_file_dir;  // empty: Program_dir
}

std::string params_file_dir() {
    return g_params_file_dir.empty() ? paths().Program_dir : g_params_file_dir;
}

// Saving the previous value lets nested scopes restore correctly in reverse order. An empty dir
// stays empty, which means Program_dir. Any other dir gets a trailing '/' so that file names can
// be appended to it directly.
ParamsFileDirScope::ParamsFileDirScope(std::string dir) : saved_(g_params_file_dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    g_params_file_dir = std::move(dir);
}

ParamsFileDirScope::~ParamsFileDirScope() {
    g_params_file_dir = saved_;
}

}  // namespace velmord
