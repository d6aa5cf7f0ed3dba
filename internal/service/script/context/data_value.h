#pragma once
// A value kept in a data context. The storing runtime gets its own script object back; every other
// runtime gets a copy. The copy is built from a form taken when the value was stored, so that no
// runtime ever has to enter another one (which may be running a handler on another thread).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/driver/entity/any_value.h"

namespace tcd::script::context {

// The engine-independent form of a stored script value, as another runtime is to see it.
struct StoredValue {
  enum class Kind {
    kUndefined,  // undefined, null, NaN (and symbols)
    kBoolean,
    kNumber,
    kBigInt,
    kString,
    kBuffer,
    kBufferError,  // a Buffer whose bytes could not be read: the copy is that error object
    kList,
    kObject,
    kPlain,    // an object without own enumerable members, copied through its plain form
    kTooDeep,  // nested beyond what a copy follows (a cycle): the copy fails
  };
  Kind kind = Kind::kUndefined;
  bool boolean = false;
  double number = 0;
  int64_t big = 0;
  // Strings stay in UTF-16 so that no script text is altered on its way through.
  std::u16string text;
  std::vector<uint8_t> bytes;
  // kBufferError: the conversion's error text; kTooDeep: the reason.
  std::string error;
  std::vector<StoredValue> items;
  std::vector<std::pair<std::u16string, StoredValue>> members;
  entity::AnyValue plain;
};

// The storing runtime's own script object, held by that runtime. Dropping the last reference
// (from any thread) only tells the runtime to release it the next time it runs.
class OwnerHandle {
 public:
  virtual ~OwnerHandle() = default;
};

struct DataValue {
  // The identity ("__owner_id__") of the runtime that stored the value.
  std::string owner;
  std::shared_ptr<const StoredValue> form;
  // May be null (then every reader gets a copy).
  std::shared_ptr<OwnerHandle> handle;
};

}  // namespace tcd::script::context
