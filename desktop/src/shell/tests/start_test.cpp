// Building the context on its own thread, and the program's answer when that
// fails.
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/run.h"

namespace quorin::shell {
namespace {

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  // More than the default 8 MiB minus a margin would crash on a small stack;
  // 6 MiB of locals fits only on the large one.
  auto built = build_context_on_large_stack([] {
    volatile char big[6 << 20];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    Context c;
    c.identifier = std::to_string(big[0] + big[sizeof big - 1]);
    return c;
  });
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->identifier, "3");
}

TEST(ContextThread, AFailingBuildEndsTheProgramWithStatus101) {
  auto failing = []() -> Context { throw std::bad_alloc(); };
  auto built = build_context_on_large_stack(failing);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find("the generated context panicked during its creation"),
            std::string::npos);

  char name[] = "quorin-desktop";
  char* argv[] = {name, nullptr};
  ::testing::internal::CaptureStderr();
  const int status = run(1, argv, failing);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  // Exactly one line.
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(err.find("panicked during its creation"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorin::shell
