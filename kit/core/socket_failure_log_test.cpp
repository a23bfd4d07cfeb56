#include "kit/core/socket_failure_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "kit/core/testing.h"

namespace kit {
namespace {

// A reply path that fails for every datagram logs once per operation,
// subject and errno, and every distinct failure still gets its line.
TEST(SocketFailureLog, LogsEachFailureOnceWithItsErrno) {
  testing::CapturedLog captured;
  SocketFailureLog failures(AppLog::logger(LogCategory::transparentProxyRuntime));
  struct Case {
    const char* operation;
    const char* subject;
    int error;
    bool logged;
  } cases[] = {
      {"bind", "10.232.0.1:53", EACCES, true},
      {"bind", "10.232.0.1:53", EACCES, false},
      {"bind", "10.232.0.1:53", EADDRINUSE, true},
      {"bind", "10.232.0.1:443", EACCES, true},
      {"sendto", "10.232.0.1:53", EACCES, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failures.report(c.operation, c.subject, c.error), c.logged) << c.operation << " " << c.subject;
  ASSERT_EQ(captured.records.size(), 4u);
  EXPECT_EQ(captured.records[0].level, LogLevel::error);
  EXPECT_EQ(captured.records[0].message,
            "stage=socket operation=bind subject=10.232.0.1:53 errno=13 error=" + std::string(std::strerror(EACCES)));
}

// Past its bound it still logs a failure of a new operation or errno once.
TEST(SocketFailureLog, PastItsBoundStillLogsNewKindsOnce) {
  testing::CapturedLog captured;
  SocketFailureLog failures(AppLog::logger(LogCategory::tunnelRuntime), 2);
  EXPECT_TRUE(failures.report("connect", "a:1", ECONNREFUSED));
  EXPECT_TRUE(failures.report("connect", "b:1", ECONNREFUSED));
  EXPECT_TRUE(failures.report("connect", "c:1", ECONNREFUSED));
  EXPECT_FALSE(failures.report("connect", "d:1", ECONNREFUSED));
  EXPECT_TRUE(failures.report("connect", "d:1", ENETUNREACH));
  EXPECT_EQ(captured.records.size(), 4u);
}

}  // namespace
}  // namespace kit
