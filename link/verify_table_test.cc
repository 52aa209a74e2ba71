// The tools' verify request and reply: what is sent arrives, and damaged replies are refused.
#include "link/verify_table.h"

#include <gtest/gtest.h>

namespace qor::link {
namespace {

// The handle bytes 0xA0, 0xA1, … differ from one another, so a shifted or truncated copy would not
// compare equal.
TEST(VerifyTableMessages, RoundTripAndRefusals) {
  VerifyTableRequest request;
  for (std::size_t i = 0; i < request.handle.size(); ++i) {
    request.handle[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  VerifyTableRequest back;
  ASSERT_TRUE(decode(encode(request), &back));
  EXPECT_EQ(back.handle, request.handle);
  // A request one byte longer or shorter than the handle must be refused.
  EXPECT_FALSE(decode(encode(request) + "x", &back));
  EXPECT_FALSE(decode(encode(request).substr(1), &back));

  VerifyTableReply reply;
  reply.liveRecords = 0x01020304;
  // The empty second problem makes the reply end with a zero length field and no text, which the
  // cut-off case below relies on.
  reply.problems = {"index TID.NDX: record 3 has a wrong key", ""};
  VerifyTableReply decoded;
  const std::string data = encode(reply);
  ASSERT_TRUE(decode(data, &decoded));
  EXPECT_EQ(decoded.liveRecords, reply.liveRecords);
  EXPECT_EQ(decoded.problems, reply.problems);

  struct Case {
    const char* what;
    std::string data;
  };
  // Each case breaks one rule of decode: 5 bytes is shorter than the 6-byte header; dropping the
  // last byte leaves one byte of the final length field; a trailing "z" leaves bytes after the
  // last text; and a count of 0xFFFF is more than 200.
  const Case damaged[] = {
      {"short", data.substr(0, 5)},
      {"a text cut off", data.substr(0, data.size() - 1)},
      {"bytes after the last text", data + "z"},
      {"more problems than allowed", std::string("\0\0\0\0\xFF\xFF", 6)},
  };
  for (const Case& c : damaged) EXPECT_FALSE(decode(c.data, &decoded)) << c.what;
}

TEST(VerifyTableMessages, RepliesKeepToTheirLimits) {
  VerifyTableReply reply;
  // There are 205 problems of 1034 characters each, so encode must drop 5 of them and cut each
  // text to 1024 characters, and the result must still decode.
  reply.problems.assign(kMaxVerifyProblems + 5, std::string(kMaxVerifyProblemLength + 10, 'p'));
  VerifyTableReply decoded;
  ASSERT_TRUE(decode(encode(reply), &decoded));
  ASSERT_EQ(decoded.problems.size(), kMaxVerifyProblems);
  EXPECT_EQ(decoded.problems[0].size(), kMaxVerifyProblemLength);
}

}  // namespace
}  // namespace qor::link
