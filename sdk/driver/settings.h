#pragma once
// Reads the settings from the command line, the environment, the configuration file and the
// built-in defaults, and decodes them into Config.
//
// Precedence for each key: a flag given on the command line, then an environment variable named
// after the whole key in upper case (dots kept; consulted only for keys already known from the
// file, the defaults or the flags), then the file, then the built-in default, then the flag's
// default. Keys are matched without regard to case.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sdk/driver/config.h"
#include "sdk/utils/duration.h"
#include "sdk/utils/errors.h"

namespace tcd {

// The stage at which loading failed; each has its own report and exit status.
enum class SettingsStage { kFlags, kFile, kDecode };

struct SettingsError {
  SettingsStage stage;
  Error error;
};

// All effective settings as one tree with lower-case keys (values: text, number, bool, list).
class Settings {
 public:
  // `env` looks up an environment variable; std::getenv by default.
  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

  // Parses `args` (without the program name). On failure returns the stage and the error.
  static std::optional<SettingsError> Load(const std::vector<std::string>& args, Settings* out,
                                           EnvLookup env = nullptr);

  // Decodes the tree into the settings record.
  [[nodiscard]] Error Decode(Config* out) const;

  // The subtree of a section (for example "etcd" or "grpcClient"), null when absent.
  const nlohmann::json* Section(const std::string& key) const;

  // The whole tree, as "%+v" prints a map: map[key:value ...], with the values of "password"
  // and "sk" keys masked.
  std::string FormatMasked() const;

  const nlohmann::json& Tree() const { return tree_; }
  // The file that was read.
  const std::string& File() const { return file_; }
  // Whether "--help" was asked for (the caller prints Help() and exits 0).
  bool HelpRequested() const { return help_; }
  const std::string& Help() const { return help_text_; }

 private:
  nlohmann::json tree_ = nlohmann::json::object();
  std::string file_;
  bool help_ = false;
  std::string help_text_;
};

// Masks a secret for display.
inline constexpr const char* kMaskedSecret = "******";

}  // namespace tcd
