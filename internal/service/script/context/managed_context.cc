/*
 * Shares named key/value stores between script runtimes and exposes them to V8 scripts. Attach
 * puts functions on a client object; opening a context through them finds or creates a DataContext
 * by id and wraps it in a script object whose functions work on that store. A stored value is kept
 * in two ways: as an engine-independent form taken by Capture, and as a token into the storing
 * runtime's OwnerTable, which holds the original. Read returns the original to the runtime that
 * stored it and lets Export build a copy for others. The functions reach their state through raw
 * pointers, so that state must live as long as they can be called.
 */
#include "internal/service/script/context/managed_context.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "internal/service/script/script_value.h"
#include "internal/service/script/v8_util.h"
#include "sdk/utils/format.h"

namespace tcd::script::context {

// ---- Families of contexts ----

std::shared_ptr<DataContext> ManagedContext::Open(Family& family, const std::string& id,
                                                  const char* announce) {
  {
    // The usual case, an id that already exists, needs only the shared lock and does not hold up
    // other readers.
    std::shared_lock<std::shared_mutex> lk(family.lock);
    auto it = family.contexts.find(id);
    if (it != family.contexts.end()) return it->second;
  }
  std::unique_lock<std::shared_mutex> lk(family.lock);
  // Another thread may have created the id between the two locks. try_emplace then returns that
  // entry, so both callers share one store and only its creator prints the line.
  auto [it, created] = family.contexts.try_emplace(id);
  if (!created) return it->second;
  it->second = std::make_shared<DataContext>();
  std::shared_ptr<DataContext> dc = it->second;
  // Written straight to standard output, not to the log, with a CRLF ending.
  std::string line = Sprintf(announce, id, static_cast<int64_t>(family.contexts.size())) + "\r\n";
  // Written with the family lock still held, so the lines of one family come out in the order its
  // contexts were created.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return dc;
}

// A snapshot: contexts may be added or removed as soon as the lock is released.
std::vector<std::string> ManagedContext::Ids(const Family& family) {
  std::shared_lock<std::shared_mutex> lk(family.lock);
  std::vector<std::string> ids;
  ids.reserve(family.contexts.size());
  for (const auto& [id, dc] : family.contexts) ids.push_back(id);
  return ids;
}

std::shared_ptr<DataContext> ManagedContext::GetContext(const std::string& id) {
  return Open(contexts_, id, "创建上下文, contextId = %s, 共有 %d 个上下文对象");
}

std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(const std::string& id) {
  return Open(deviceContexts_, id, "创建设备上下文, deviceId = %s, 共有 %d 个上下文对象");
}

void ManagedContext::RemoveContext(const std::string& id) {
  // Declared before the lock and so destroyed after it is released; if this is the last reference,
  // the entries are freed without blocking the family. Script objects already opened on the id
  // hold their own reference and go on using the detached store, while the next open creates a new
  // one.
  std::shared_ptr<DataContext> dropped;
  std::unique_lock<std::shared_mutex> lk(contexts_.lock);
  if (auto node = contexts_.contexts.extract(id)) dropped = std::move(node.mapped());
}

void ManagedContext::RemoveDeviceContext(const std::string& id) {
  // Destroyed after the lock is released, as in RemoveContext.
  std::shared_ptr<DataContext> dropped;
  std::unique_lock<std::shared_mutex> lk(deviceContexts_.lock);
  if (auto node = deviceContexts_.contexts.extract(id)) dropped = std::move(node.mapped());
}

std::vector<std::string> ManagedContext::GetContextIds() const { return Ids(contexts_); }
std::vector<std::string> ManagedContext::GetDeviceContextIds() const {
  return Ids(deviceContexts_);
}

// ---- The script side ----

namespace {

// Counted from 0 at the stored value itself. This also ends cycles: an object holding itself is
// followed through depths 0 to 63, and the object met at depth 64 is marked kTooDeep.
constexpr int kMaxCopyDepth = 64;
constexpr const char* kOwnerIdGlobal = "__owner_id__";

// The script objects a runtime stored, held for it so that it gets the same object back. Only
// the owning runtime creates, reads or releases the handles (under its lock); other threads
// merely queue a release when they drop an entry.
class OwnerTable {
 public:
  // Tokens count up from 1 and are not reused, so a stale token finds nothing instead of another
  // object. Needs the runtime's isolate, because the sweep resets V8 handles.
  uint64_t Add(v8::Isolate* isolate, v8::Local<v8::Value> value) {
    std::lock_guard<std::mutex> lk(mu_);
    SweepLocked();
    live_.emplace(++next_, v8::Global<v8::Value>(isolate, value));
    return next_;
  }
  // An empty handle means that the token has been released or the table closed; the caller must
  // test for it.
  v8::Local<v8::Value> Get(v8::Isolate* isolate, uint64_t token) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = live_.find(token);
    if (it == live_.end()) return v8::Local<v8::Value>();
    return it->second.Get(isolate);
  }
  // From any thread: no V8 work here.
  void Release(uint64_t token) {
    std::lock_guard<std::mutex> lk(mu_);
    // After Close nothing would sweep the list again, so late releases are ignored.
    if (!closed_) dead_.push_back(token);
  }
  void Sweep() {
    std::lock_guard<std::mutex> lk(mu_);
    SweepLocked();
  }
  // When the runtime goes away, under its isolate's lock.
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    // Resets the V8 handles while the isolate still exists; a token looked up later is simply not
    // found.
    live_.clear();
    dead_.clear();
  }

 private:
  // The caller holds mu_ and is the owning runtime, since erasing an entry resets its V8 handle.
  void SweepLocked() {
    for (uint64_t t : dead_) live_.erase(t);
    dead_.clear();
  }

  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, v8::Global<v8::Value>> live_;
  // Tokens whose last OwnerRef is gone, waiting for the owning runtime to erase them from live_.
  std::vector<uint64_t> dead_;
};

// Ties one token to the lifetime of a stored entry. The reference to the table is weak because an
// entry in a shared store may outlive the runtime that put it there; its destructor then finds no
// table and does nothing.
class OwnerRef final : public OwnerHandle {
 public:
  OwnerRef(std::weak_ptr<OwnerTable> table, uint64_t token)
      : table_(std::move(table)), token_(token) {}
  ~OwnerRef() override {
    if (auto t = table_.lock()) t->Release(token_);
  }
  const std::weak_ptr<OwnerTable>& table() const { return table_; }
  uint64_t token() const { return token_; }

 private:
  std::weak_ptr<OwnerTable> table_;
  uint64_t token_;
};

// What the functions of one runtime share; lives as long as the runtime.
struct RuntimeState {
  // Closed explicitly and not left to the table's destructor: an OwnerRef being destroyed on
  // another thread may briefly hold the last reference, and the V8 handles must not be released
  // there.
  ~RuntimeState() { table->Close(); }
  std::shared_ptr<ManagedContext> managed;
  std::shared_ptr<OwnerTable> table = std::make_shared<OwnerTable>();
};

// What the functions of one data-context object share.
struct BoundContext {
  // Not owned. Attach hands the state to the ScriptVM, which keeps it for the functions.
  RuntimeState* runtime;
  std::shared_ptr<DataContext> data;
};

// Reads the global afresh on each call. A failing read gives the empty string, and the guard keeps
// its exception from reaching the calling script.
std::string Identity(v8::Local<v8::Context> context) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::TryCatch guard(isolate);
  v8::Local<v8::Value> id;
  if (!context->Global()->Get(context, V8String(isolate, kOwnerIdGlobal)).ToLocal(&id)) return "";
  return ToText(context, id);
}

// Copies UTF-16 code units one for one, so even an unpaired surrogate survives. The buffer has
// exactly Length() units, hence no terminator is written.
std::u16string ToUtf16(v8::Isolate* isolate, v8::Local<v8::String> s) {
  std::u16string out(static_cast<size_t>(s->Length()), u'\0');
  s->Write(isolate, reinterpret_cast<uint16_t*>(out.data()), 0, s->Length(),
           v8::String::NO_NULL_TERMINATION);
  return out;
}

// ToLocalChecked aborts the process on a string V8 cannot create. Capture fills these texts from
// V8 strings, so their length is within the engine's limit.
v8::Local<v8::String> FromUtf16(v8::Isolate* isolate, const std::u16string& s) {
  return v8::String::NewFromTwoByte(isolate, reinterpret_cast<const uint16_t*>(s.data()),
                                    v8::NewStringType::kNormal, static_cast<int>(s.size()))
      .ToLocalChecked();
}

// Takes the form another runtime is to copy. Runs in the storing runtime; false when script code
// (a getter) threw, the exception being left pending.
bool Capture(v8::Local<v8::Context> context, v8::Local<v8::Value> value, int depth,
             StoredValue* out) {
  using Kind = StoredValue::Kind;
  v8::Isolate* isolate = context->GetIsolate();
  if (!IsValid(value)) {
    out->kind = Kind::kUndefined;
    return true;
  }
  // Must come before the object branch: a Buffer is an object too and would otherwise be copied
  // member by member.
  if (IsBuffer(context, value)) {
    std::span<const uint8_t> bytes;
    if (Error e = BufferToBytes(context, value, &bytes, ConversionErrors::kCoded)) {
      out->kind = Kind::kBufferError;
      out->error = e.Text();
    } else {
      out->kind = Kind::kBuffer;
      // The span points into the runtime's memory, so the bytes are copied. Later writes to the
      // Buffer show in the storing runtime but not in copies made elsewhere.
      out->bytes.assign(bytes.begin(), bytes.end());
    }
    return true;
  }
  // Primitive values are finished before the depth test, so a number at depth 64 is still copied.
  if (!value->IsObject()) {
    if (value->IsBoolean()) {
      out->kind = Kind::kBoolean;
      out->boolean = value->BooleanValue(isolate);
    } else if (value->IsNumber()) {
      out->kind = Kind::kNumber;
      out->number = value.As<v8::Number>()->Value();
    } else if (value->IsBigInt()) {
      out->kind = Kind::kBigInt;
      out->big = value.As<v8::BigInt>()->Int64Value();
    } else if (value->IsString()) {
      out->kind = Kind::kString;
      out->text = ToUtf16(isolate, value.As<v8::String>());
    } else {
      out->kind = Kind::kUndefined;  // symbols belong to their runtime
    }
    return true;
  }
  // Returns true, so storing succeeds and the storing runtime can read its object back; only a
  // copy for another runtime fails.
  if (depth >= kMaxCopyDepth) {
    out->kind = Kind::kTooDeep;
    out->error = Sprintf("nested deeper than %d levels", static_cast<int64_t>(kMaxCopyDepth));
    return true;
  }
  if (value->IsArray()) {
    v8::Local<v8::Array> list = value.As<v8::Array>();
    out->kind = Kind::kList;
    // Read once, because a getter run by Get may change the list while it is walked. Holes are
    // read through Get like other elements and normally become undefined.
    uint32_t n = list->Length();
    out->items.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      v8::Local<v8::Value> item;
      if (!list->Get(context, i).ToLocal(&item)) return false;
      if (!Capture(context, item, depth + 1, &out->items[i])) return false;
    }
    return true;
  }
  v8::Local<v8::Object> object = value.As<v8::Object>();
  // Own enumerable names only, with array-like indexes as strings; inherited members and symbols
  // do not reach the copy.
  v8::Local<v8::Array> names;
  if (!object
           ->GetOwnPropertyNames(
               context, static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS),
               v8::KeyConversionMode::kConvertToString)
           .ToLocal(&names)) {
    return false;
  }
  if (names->Length() == 0) {
    out->kind = Kind::kPlain;
    // Objects such as a Date have no names to walk. If the conversion fails, the form holds an
    // empty value and storing still succeeds.
    if (Error e = ToAnyValue(context, value, &out->plain)) out->plain = entity::AnyValue();
    return true;
  }
  out->kind = Kind::kObject;
  out->members.reserve(names->Length());
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> name;
    v8::Local<v8::Value> member;
    if (!names->Get(context, i).ToLocal(&name)) return false;
    // May run a getter. If it throws, false travels up through all levels and the exception stays
    // pending for the script.
    if (!object->Get(context, name).ToLocal(&member)) return false;
    v8::Local<v8::String> key;
    if (!name->ToString(context).ToLocal(&key)) return false;
    // The member is added first and filled in place. The recursion works only on the new element,
    // so the reference into `members` stays valid.
    out->members.emplace_back(ToUtf16(isolate, key), StoredValue());
    if (!Capture(context, member, depth + 1, &out->members.back().second)) return false;
  }
  return true;
}

// Builds the copy of a stored form in the reading runtime. An error means the copy is abandoned.
Error Export(ScriptVM& vm, v8::Local<v8::Context> context, const StoredValue& form,
             v8::Local<v8::Value>* out) {
  using Kind = StoredValue::Kind;
  v8::Isolate* isolate = context->GetIsolate();
  // The recursion needs no depth test of its own, since Capture does not nest forms beyond
  // kMaxCopyDepth.
  switch (form.kind) {
    case Kind::kUndefined:
      *out = v8::Undefined(isolate);
      return Error();
    case Kind::kBoolean:
      *out = v8::Boolean::New(isolate, form.boolean);
      return Error();
    case Kind::kNumber:
      *out = v8::Number::New(isolate, form.number);
      return Error();
    case Kind::kBigInt:
      *out = v8::BigInt::New(isolate, form.big);
      return Error();
    case Kind::kString:
      *out = FromUtf16(isolate, form.text);
      return Error();
    case Kind::kBuffer:
      // A Buffer that cannot be created becomes an error object in its place, and the rest of the
      // copy goes on.
      if (Error e = BytesToBuffer(context, form.bytes, out, ConversionErrors::kCoded)) {
        *out = V8Error(isolate, e.Text());
      }
      return Error();
    case Kind::kBufferError:
      *out = V8Error(isolate, form.error);
      return Error();
    case Kind::kTooDeep:
      // This error passes up through each enclosing list and object, so one branch that is too
      // deep abandons the whole copy.
      return Error::New(form.error);
    case Kind::kPlain:
      return vm.ToValue(form.plain, out);
    case Kind::kList: {
      v8::Local<v8::Array> list = v8::Array::New(isolate, static_cast<int>(form.items.size()));
      for (size_t i = 0; i < form.items.size(); ++i) {
        v8::Local<v8::Value> item;
        if (Error e = Export(vm, context, form.items[i], &item)) return e;
        v8::TryCatch guard(isolate);
        if (!list->CreateDataProperty(context, static_cast<uint32_t>(i), item).FromMaybe(false)) {
          // A terminated execution must keep unwinding; without the rethrow the guard would end it
          // here.
          if (guard.HasTerminated()) guard.ReThrow();
          return Error::New(guard.HasCaught() ? ToText(context, guard.Exception())
                                              : "cannot set a list element");
        }
      }
      *out = list;
      return Error();
    }
    case Kind::kObject: {
      v8::Local<v8::Object> object = v8::Object::New(isolate);
      for (const auto& [name, member] : form.members) {
        v8::Local<v8::Value> value;
        if (Error e = Export(vm, context, member, &value)) return e;
        v8::TryCatch guard(isolate);
        // Defines an own property without running setters, so a member named "__proto__" stays
        // plain data and does not change the new object's prototype.
        if (!object->CreateDataProperty(context, FromUtf16(isolate, name), value)
                 .FromMaybe(false)) {
          if (guard.HasTerminated()) guard.ReThrow();
          return Error::New(guard.HasCaught()
                                ? ToText(context, guard.Exception())
                                : "cannot set member " + ToText(context, FromUtf16(isolate, name)));
        }
      }
      *out = object;
      return Error();
    }
  }
  return Error::New("unknown stored value");
}

// The value a runtime reads: its own object if it stored it, otherwise a copy.
v8::Local<v8::Value> Read(RuntimeState& rt, v8::Local<v8::Context> context,
                          const DataValue& value) {
  v8::Isolate* isolate = context->GetIsolate();
  if (value.owner == Identity(context)) {
    // The owner text alone is not enough: every table numbers its tokens from 1, so token 1 of
    // another table names a different object. Only a handle from this very table is looked up;
    // otherwise the stored form is copied.
    if (auto* ref = dynamic_cast<OwnerRef*>(value.handle.get());
        ref && ref->table().lock() == rt.table) {
      v8::Local<v8::Value> own = rt.table->Get(isolate, ref->token());
      if (!own.IsEmpty()) return own;
    }
  }
  if (!value.form) return v8::Undefined(isolate);
  ScriptVM* vm = ScriptVM::FromContext(context);
  v8::Local<v8::Value> copy;
  if (Error e = Export(*vm, context, *value.form, &copy)) {
    // The failure is returned as an error object, not thrown, so a script has to test what it
    // reads.
    return V8Error(isolate, Sprintf("在不同的 Runtime 之间复制数据失败, %+v", e));
  }
  return copy;
}

template <class T>
T* Bound(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // T must match the data given to PutFunctions: an External for the client functions, a holder
  // object with one internal field for those of a data context. Neither cast is checked at run
  // time.
  if constexpr (std::is_same_v<T, RuntimeState>) {
    return static_cast<RuntimeState*>(info.Data().As<v8::External>()->Value());
  } else {
    return static_cast<BoundContext*>(
        info.Data().As<v8::Object>()->GetAlignedPointerFromInternalField(0));
  }
}

// ---- Data-context object members ----

void Put(const v8::FunctionCallbackInfo<v8::Value>& info) {
  BoundContext* b = Bound<BoundContext>(info);
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Releases objects whose entries were dropped since the last sweep, perhaps by other threads,
  // which may only queue the token.
  b->runtime->table->Sweep();
  if (!IsValid(info[0])) {
    info.GetReturnValue().Set(
        V8Error(isolate, "put data to model data failed, the key is invalid"));
    return;
  }
  // Counts arguments and does not test the value: put(key, undefined) stores an entry, while
  // put(key) is refused.
  if (info.Length() < 2) {
    info.GetReturnValue().Set(V8Error(isolate, "cannot save nil to data"));
    return;
  }
  auto form = std::make_shared<StoredValue>();
  // Capture runs before anything is stored, so when a getter throws, the earlier entry stays as it
  // was and the exception reaches the script.
  if (!Capture(context, info[1], 0, form.get())) return;
  std::string key = ToText(context, info[0]);
  // The OwnerRef made below takes over this token and queues its release when the entry goes. An
  // entry replaced by the Put queues its own token in the same way, and the next sweep frees that
  // object.
  uint64_t token = b->runtime->table->Add(isolate, info[1]);
  b->data->Put(key, DataValue{Identity(context), std::move(form),
                              std::make_shared<OwnerRef>(b->runtime->table, token)});
}

void ContainsKey(const v8::FunctionCallbackInfo<v8::Value>& info) {
  BoundContext* b = Bound<BoundContext>(info);
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  bool found = IsValid(info[0]) && b->data->ContainsKey(ToText(context, info[0]));
  info.GetReturnValue().Set(found);
}

void Get(const v8::FunctionCallbackInfo<v8::Value>& info) {
  BoundContext* b = Bound<BoundContext>(info);
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  b->runtime->table->Sweep();
  if (!IsValid(info[0])) return;
  // A copy of the entry: its form and handle stay alive while Read works, even if another thread
  // removes the key meanwhile.
  std::optional<DataValue> value = b->data->Get(ToText(context, info[0]));
  if (value) info.GetReturnValue().Set(Read(*b->runtime, context, *value));
}

void Remove(const v8::FunctionCallbackInfo<v8::Value>& info) {
  BoundContext* b = Bound<BoundContext>(info);
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  if (IsValid(info[0])) b->data->Remove(ToText(context, info[0]));
  // Sweeps after the removal, so an object this runtime stored under the key is released now if
  // nothing else refers to the entry.
  b->runtime->table->Sweep();
}

void GetAndRemove(const v8::FunctionCallbackInfo<v8::Value>& info) {
  BoundContext* b = Bound<BoundContext>(info);
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  b->runtime->table->Sweep();
  if (!IsValid(info[0])) return;
  // The local value still holds the handle, so the token is live while Read looks it up. The
  // release is queued when this function returns and is carried out by a later sweep.
  std::optional<DataValue> value = b->data->GetAndRemove(ToText(context, info[0]));
  if (value) info.GetReturnValue().Set(Read(*b->runtime, context, *value));
}

void Clear(const v8::FunctionCallbackInfo<v8::Value>& info) {
  BoundContext* b = Bound<BoundContext>(info);
  b->data->Clear();
  // Comes after Clear so that this runtime's own objects from the emptied store are released in
  // the same call.
  b->runtime->table->Sweep();
}

struct Member {
  const char* name;
  v8::FunctionCallback fn;
  // The `length` property of the script function, its nominal argument count; calls with fewer
  // arguments still reach the callback.
  int length;
};

Error PutFunctions(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                   v8::Local<v8::Value> data, std::initializer_list<Member> members) {
  v8::Isolate* isolate = context->GetIsolate();
  // Stops at the first failure, leaving the functions defined so far on the object.
  for (const Member& m : members) {
    v8::TryCatch guard(isolate);
    v8::Local<v8::Function> f;
    if (!v8::Function::New(context, m.fn, data, m.length).ToLocal(&f) ||
        !object->Set(context, V8String(isolate, m.name), f).FromMaybe(false)) {
      return Error::New(Sprintf("cannot define %s: %s", m.name,
                                guard.HasCaught() ? ToText(context, guard.Exception()) : ""));
    }
    f->SetName(V8String(isolate, m.name));
  }
  return Error();
}

// A new data-context object of the calling runtime over `data`.
v8::Local<v8::Value> CreateObject(ScriptVM& vm, v8::Local<v8::Context> context, RuntimeState* rt,
                                  std::shared_ptr<DataContext> data) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::ObjectTemplate> tmpl = v8::ObjectTemplate::New(isolate);
  // One slot for the BoundContext pointer. The holder serves only as the functions' data; scripts
  // receive the separate plain object made below.
  tmpl->SetInternalFieldCount(1);
  v8::Local<v8::Object> holder;
  if (!tmpl->NewInstance(context).ToLocal(&holder)) return v8::Undefined(isolate);
  // Each call makes a new object with its own functions, so opening one id twice gives two
  // different script objects over the same store.
  auto bound = std::make_shared<BoundContext>(BoundContext{rt, std::move(data)});
  holder->SetAlignedPointerInInternalField(0, bound.get());
  // The functions keep the holder alive (it is their data), the holder keeps the state.
  vm.TieToObject(holder, bound);
  v8::Local<v8::Object> object = v8::Object::New(isolate);
  if (Error e = PutFunctions(context, object, holder,
                             {{"put", Put, 2},
                              {"containsKey", ContainsKey, 1},
                              {"get", Get, 1},
                              {"remove", Remove, 1},
                              {"getAndRemove", GetAndRemove, 1},
                              {"clear", Clear, 0}})) {
    return V8Error(isolate, e.Text());
  }
  return object;
}

// ---- Client object members ----

template <bool kDevice>
void OpenContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  RuntimeState* rt = Bound<RuntimeState>(info);
  v8::Local<v8::Context> context = info.GetIsolate()->GetCurrentContext();
  ScriptVM* vm = ScriptVM::FromContext(context);
  std::string id = ToText(context, info[0]);
  std::shared_ptr<DataContext> dc =
      kDevice ? rt->managed->GetDeviceContext(id) : rt->managed->GetContext(id);
  // The script object shares ownership of the store, which therefore survives a later removal of
  // its id.
  info.GetReturnValue().Set(CreateObject(*vm, context, rt, std::move(dc)));
}

template <bool kDevice>
void DropContext(const v8::FunctionCallbackInfo<v8::Value>& info) {
  RuntimeState* rt = Bound<RuntimeState>(info);
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::string id = ToText(context, info[0]);
  {
    v8::TryCatch guard(isolate);
    // The id "a" gives the global name "__a__", or "__device_a__" for a device context.
    std::string name = kDevice ? "__device_" + id + "__" : "__" + id + "__";
    // A variable declared with var cannot be deleted; that is not an error of the call.
    if (context->Global()->Delete(context, V8String(isolate, name)).IsNothing() &&
        guard.HasTerminated()) {
      // Termination returns before the store is removed. Any other failure to delete the global is
      // swallowed, and the store is removed all the same.
      guard.ReThrow();
      return;
    }
  }
  if (kDevice) {
    rt->managed->RemoveDeviceContext(id);
  } else {
    rt->managed->RemoveContext(id);
  }
}

template <bool kDevice>
void ContextIds(const v8::FunctionCallbackInfo<v8::Value>& info) {
  RuntimeState* rt = Bound<RuntimeState>(info);
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // The ids are copied out first, so no family lock is held while V8 builds the list.
  std::vector<std::string> ids =
      kDevice ? rt->managed->GetDeviceContextIds() : rt->managed->GetContextIds();
  v8::Local<v8::Array> list = v8::Array::New(isolate, static_cast<int>(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    if (list->CreateDataProperty(context, static_cast<uint32_t>(i), V8String(isolate, ids[i]))
            .IsNothing()) {
      // Returns without a value, leaving the pending exception to the script.
      return;
    }
  }
  info.GetReturnValue().Set(list);
}

std::string NewOwnerId() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form of a UUID has 36 characters, plus the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

Error ManagedContext::Attach(std::shared_ptr<ManagedContext> self, ScriptVM& vm,
                             v8::Local<v8::Context> context, v8::Local<v8::Object> object) {
  v8::Isolate* isolate = context->GetIsolate();
  {
    v8::TryCatch guard(isolate);
    v8::Local<v8::String> name = V8String(isolate, kOwnerIdGlobal);
    // An identity that is already there is kept, and a failed lookup counts as present, so the
    // global is not overwritten. If a context is attached twice, both states share the identity
    // but not the table; a value stored through one is then read as a copy through the other.
    if (!context->Global()->Has(context, name).FromMaybe(true) &&
        !context->Global()->Set(context, name, V8String(isolate, NewOwnerId())).FromMaybe(false)) {
      return Error::New(Sprintf("cannot define %s", kOwnerIdGlobal));
    }
  }
  auto rt = std::make_shared<RuntimeState>();
  rt->managed = std::move(self);
  // Taken before the move below empties rt. The ScriptVM then owns the state, and the functions
  // keep only this raw pointer.
  RuntimeState* raw = rt.get();
  vm.KeepAlive(std::move(rt));
  return PutFunctions(context, object, v8::External::New(isolate, raw),
                      {{"getContext", OpenContext<false>, 1},
                       {"removeContext", DropContext<false>, 1},
                       {"getContextIds", ContextIds<false>, 0},
                       {"getDeviceContext", OpenContext<true>, 1},
                       {"removeDeviceContext", DropContext<true>, 1},
                       {"getDeviceContextIds", ContextIds<true>, 0}});
}

}  // namespace tcd::script::context
