// Many threads on one table's contexts at once: opening, storing, reading and taking entries.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/service/script/context/managed_context.h"

namespace tcd::script::context {
namespace {

constexpr int kThreads = 8;
constexpr int kKeys = 500;

DataValue Number(const std::string& owner, double n) {
  auto form = std::make_shared<StoredValue>();
  form->kind = StoredValue::Kind::kNumber;
  form->number = n;
  return DataValue{owner, std::move(form), nullptr};
}

TEST(DataContextTest, ConcurrentUseStaysConsistent) {
  ManagedContext managed;
  std::vector<std::shared_ptr<DataContext>> opened(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::atomic<int> taken{0};
  std::vector<std::atomic<int>> takes(kKeys);
  std::atomic<bool> go{false};

  ::testing::internal::CaptureStdout();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        std::string owner = "runtime-" + std::to_string(t);
        auto dc = managed.GetContext("shared");
        opened[t] = dc;
        // Keys of this thread: what it put is what it reads back.
        for (int i = 0; i < kKeys; ++i) {
          std::string key = owner + "/" + std::to_string(i);
          dc->Put(key, Number(owner, i));
          auto v = dc->Get(key);
          if (!v || v->owner != owner || v->form->number != i || !dc->ContainsKey(key))
            ++mismatches[t];
          // The shared keys: everyone writes them, the last writer wins whole.
          dc->Put("common", Number(owner, t));
          auto c = dc->Get("common");
          if (!c || c->form->number != std::stoi(c->owner.substr(8))) ++mismatches[t];
          (void)managed.GetContextIds();
        }
        managed.GetDeviceContext("dev-" + std::to_string(t % 2))->Put(owner, Number(owner, t));
      });
    }
    go = true;
    for (auto& th : threads) th.join();
  }
  std::string printed = ::testing::internal::GetCapturedStdout();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << t;
    EXPECT_EQ(opened[t], opened[0]);
  }
  // Opened by all threads at once, created (and announced) once.
  EXPECT_EQ(managed.GetContextIds(), std::vector<std::string>{"shared"});
  EXPECT_NE(printed.find("创建上下文, contextId = shared, 共有 1 个上下文对象\r\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("contextId = shared"), printed.rfind("contextId = shared")) << printed;
  EXPECT_EQ(managed.GetDeviceContextIds().size(), 2u);
  EXPECT_EQ(managed.GetDeviceContext("dev-0")->Size() + managed.GetDeviceContext("dev-1")->Size(),
            static_cast<size_t>(kThreads));
  auto dc = managed.GetContext("shared");
  EXPECT_EQ(dc->Size(), static_cast<size_t>(kThreads * kKeys + 1));

  // Every entry is taken exactly once however many threads race for it.
  for (int i = 0; i < kKeys; ++i) dc->Put("take/" + std::to_string(i), Number("x", i));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kKeys; ++i) {
          if (auto v = dc->GetAndRemove("take/" + std::to_string(i))) {
            ++takes[static_cast<int>(v->form->number)];
            ++taken;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(taken.load(), kKeys);
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(takes[i].load(), 1) << i;

  // A removed id is forgotten; objects handed out keep their context.
  managed.RemoveContext("shared");
  EXPECT_TRUE(managed.GetContextIds().empty());
  EXPECT_NE(managed.GetContext("shared"), dc);
  EXPECT_EQ(managed.GetContext("shared")->Size(), 0u);
  EXPECT_TRUE(dc->ContainsKey("common"));
  dc->Clear();
  EXPECT_EQ(dc->Size(), 0u);
}

}  // namespace
}  // namespace tcd::script::context
