#pragma once
#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmord {

// Reading a device entry: {"Driver_Name": ..., "Params": [{"Name":..,"Value":..}], "tags": [..]}.
// Parameters are found by name; when a name occurs twice the later element wins.
const rapidjson::Value* find_param(const rapidjson::Value& entry, const char* name);

std::optional<std::string> param_text(const rapidjson::Value& entry, const char* name);
std::optional<int32_t> param_int(const rapidjson::Value& entry, const char* name);
// Yes/no parameters are true only for the exact text "True".
std::optional<bool> param_true(const rapidjson::Value& entry, const char* name);

// JSON position of the parameter that find_param reads ("/Params/3/Value"), or "/Params" when
// the entry does not give it; for the configuration check's problem lines.
std::string param_position(const rapidjson::Value& entry, const char* name);

// Directory that relative file names in Params (certificates, keys) are taken from: Program_dir,
// or, while a configuration check of another directory runs on this thread, that directory.
std::string params_file_dir();
class ParamsFileDirScope {
  public:
    explicit ParamsFileDirScope(std::string dir);
    ~ParamsFileDirScope();
    ParamsFileDirScope(const ParamsFileDirScope&) = delete;
    ParamsFileDirScope& operator=(const ParamsFileDirScope&) = delete;

  private:
    std::string saved_;
};

// The entry's "tags" array, or nullptr when absent or not an array.
const rapidjson::Value* entry_tags(const rapidjson::Value& entry);

}  // namespace velmord
