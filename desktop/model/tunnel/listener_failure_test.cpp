#include "desktop/model/tunnel/listener_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace app {
namespace {

// Each cause names the port, its reason and a next step the connected user
// can take; a cause without words of its own keeps the engine's.
TEST(ListenerFailureNotice, EachCauseNamesThePortTheReasonAndTheNextStep) {
  EXPECT_EQ(listener_failure_notice({}), std::nullopt);
  struct Case {
    int errorNumber;
    const char* reason;
    const char* messageStart;
    const char* fieldNoteStart;
  };
  const Case cases[] = {
      {EADDRINUSE, "Address already in use", "Port %lld is in use by another program",
       "Port %lld is in use by another program."},
      {EACCES, "Permission denied", "Port %lld may not be opened by this user", "Port %lld may not be opened"},
      {0, "no such device", "Port %lld could not be opened (%@)", "Port %lld could not be opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto notice = listener_failure_notice(
        {{"VESK-MIXED-IN", "127.0.0.1", 7890, static_cast<std::uint32_t>(c.errorNumber), c.reason},
         {"VESK-SOCKS-IN", "127.0.0.1", 7891, EADDRINUSE, "Address already in use"}});
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->port, 7890);  // the first one down
    EXPECT_EQ(notice->reason, c.reason);
    EXPECT_EQ(notice->messageFormat.rfind(c.messageStart, 0), 0u) << notice->messageFormat;
    EXPECT_NE(notice->messageFormat.find("Settings › Network"), std::string::npos);
    EXPECT_EQ(notice->fieldNoteFormat.rfind(c.fieldNoteStart, 0), 0u) << notice->fieldNoteFormat;
    EXPECT_NE(notice->fieldNoteFormat.find("Disconnect"), std::string::npos);
  }
}

}  // namespace
}  // namespace app
