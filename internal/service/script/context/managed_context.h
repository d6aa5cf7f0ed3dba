#pragma once
// ManagedContext: the data contexts of one table, shared by every runtime of every connection of
// the table, and the script functions that open them (members of the client object).
//
// Wiring: NewModelClient creates one empty ManagedContext per table as ClientContext::modelCtx;
// the connection's client object then carries getContext, removeContext, getContextIds,
// getDeviceContext, removeDeviceContext and getDeviceContextIds (Attach).

#include <v8.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/service/script/context/data_context.h"
#include "internal/service/script/script_vm.h"
#include "sdk/utils/errors.h"

namespace tcd::script::context {

class ManagedContext {
 public:
  // The named context of `id`, created (and announced on standard output) if absent.
  std::shared_ptr<DataContext> GetContext(const std::string& id);
  std::shared_ptr<DataContext> GetDeviceContext(const std::string& id);
  // Forgets the id; objects already handed out keep working on the dropped context.
  void RemoveContext(const std::string& id);
  void RemoveDeviceContext(const std::string& id);
  std::vector<std::string> GetContextIds() const;
  std::vector<std::string> GetDeviceContextIds() const;

  // Puts the six data-context functions on a runtime's client object, giving the runtime its
  // identity first if it has none. Under the runtime's lock with its context entered.
  [[nodiscard]] static Error Attach(std::shared_ptr<ManagedContext> self, ScriptVM& vm,
                                    v8::Local<v8::Context> context, v8::Local<v8::Object> object);

 private:
  struct Family {
    mutable std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<DataContext>> contexts;
  };
  static std::shared_ptr<DataContext> Open(Family& family, const std::string& id,
                                           const char* announce);
  static std::vector<std::string> Ids(const Family& family);

  Family contexts_;
  Family deviceContexts_;
};

}  // namespace tcd::script::context
