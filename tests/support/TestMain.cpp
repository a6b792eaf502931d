// The tests' main: GoogleTest, and quiet logging unless LOGLIBRARY_LEVEL asks for more.

#include <gtest/gtest.h>

#include <cstdlib>

#include "hostlog/Log4.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("LOGLIBRARY_LEVEL") == nullptr) Log4::Instance()->SetLevel(LogLevel::kError);
  return RUN_ALL_TESTS();
}
