#pragma once
// The steps of NewClient that build the settings from the central configuration: decoding the
// documents under the central key, the environment overlay, the merge into the settings tree and
// the completion of the API-client settings from app.api.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apiclient/api_client.h"
#include "apiclient/etcd_client.h"
#include "sdk/utils/errors.h"

namespace tcd::apiclient {

// Decodes one document by the extension of its key: ".json" as JSON, ".yaml"/".yml" as YAML.
// The document must be an object; keys come out in lower case.
[[nodiscard]] Error DecodeConfigDocument(const std::string& key, const std::string& value,
                                         nlohmann::json* out);

// Reads every key under `prefix` and merges the decoded documents, in key order, into `out`.
[[nodiscard]] Error LoadCentralConfig(EtcdClient& etcd, const std::string& prefix,
                                      nlohmann::json* out);

// Lays "NAME=value" entries over `tree`: the name, in lower case and split at dots, is the key
// path; the value stays a text. An entry replaces whatever the path held.
void OverlayEnvironment(const std::vector<std::string>& environment, nlohmann::json* tree);

// Merges `src` into `dst`, keys in lower case: objects merge member by member, other values
// replace. A value whose kind (object or not) differs from the one it would replace is skipped,
// so a stray scalar never wipes out a whole settings section.
void MergeSettings(const nlohmann::json& src, nlohmann::json* dst);

// Completes `s` from the object `api` (the section app.api): an entry replaces a local value
// that is empty, zero or false; projectId replaces the local one whenever it is given; the maps
// metadata and services are completed entry by entry.
[[nodiscard]] Error CompleteFromAppApi(const nlohmann::json& api, GrpcClientSettings* s);

}  // namespace tcd::apiclient
