/*
 * Checks the pure parts of a push's result: the wait in minutes, the texts made from a request's
 * ending, and the JSON that carries an outcome between processes. The text tests compare several
 * renderings of one requestEnding, so a change of wording in one must leave the others in step.
 * The JSON tests write an outcome, decode it into fields plus an endingWords, and then call
 * settleEnding, which turns those words into enum values.
 */
#include "update/push_result.h"

#include <gtest/gtest.h>
#include <limits>

namespace tavrel {
namespace {

TEST(MinutesUntil, CountsAPartOfAMinuteAsAWholeOne) {
  // A fixed time keeps the rows independent of the clock. Division rounds up, so 61 s gives 2
  // minutes while 60 s gives 1, and a time already reached gives 0.
  constexpr std::int64_t now = 1'700'000'000;
  // Paired with a now of -10, a plain subtraction would overflow; the expected answer is the cap,
  // 100 * 366 * 24 * 60 = 52,704,000 minutes. The row 200 such years ahead meets the same cap
  // without overflow.
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t when, now, minutes;
  } cases[] = {
      {now + 90, now, 2},   {now + 60, now, 1}, {now + 61, now, 2}, {now + 1, now, 1},
      {now, now, 0},        {now - 1, now, 0},  {0, now, 0},
      {max, -10, 100LL * 366 * 24 * 60},  // a century at most, never overflowing
      {now + 200LL * 366 * 86400, now, 100LL * 366 * 24 * 60},
      {std::numeric_limits<std::int64_t>::min(), 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(minutesUntil(c.when, c.now), c.minutes) << c.when - c.now;
}

// Every text of a failure is rendered from its facts: the record's error, a
// status line's few words, and what people read of the server's answer.
TEST(RequestEnding, EveryTextComesFromTheFacts) {
  // Rows fill requestEnding by position, so a member added or moved among the first eight shifts
  // the meaning of these values.
  const struct {
    requestEnding how;
    std::string text, brief, readable;
  } cases[] = {
      {{requestEnd::answered, 403, -1, "{\"error\": \"token inválido\"}", "token inválido", "", "", false},
       "HTTP 403: {\"error\": \"token inválido\"}", "recusado (HTTP 403)", "HTTP 403: token inválido"},
      // No body: the record keeps the server's format, people read no dangling ": ".
      {{requestEnd::answered, 502, -1, "", "", "", "", false}, "HTTP 502: ", "recusado (HTTP 502)", "HTTP 502"},
      {{requestEnd::answered, 200, -1, "", "", "", "", false}, "resposta inválida: ", "recusado (resposta inválida)",
       "resposta inválida"},
      {{requestEnd::answered, 200, -1, "<html>", "", "", "", false}, "resposta inválida: <html>",
       "recusado (resposta inválida)", "resposta inválida: <html>"},
      {{requestEnd::answered, 0, -1, "", "", "stopped after 10 redirects", "https://h/x", false},
       "Post \"https://h/x\": stopped after 10 redirects", "recusado (stopped after 10 redirects)",
       "Post \"https://h/x\": stopped after 10 redirects"},
      {{requestEnd::unanswered, 0, -1, "", "", "conexão recusada", "http://a:***@h/\"q\"", false},
       "Post \"http://a:***@h/\\\"q\\\"\": conexão recusada", "sem resposta (conexão recusada)",
       "Post \"http://a:***@h/\\\"q\\\"\": conexão recusada"},
      {{requestEnd::notSent, 0, -1, "", "", "Malformed input to a URL function", "http://[::1/x", true},
       "parse \"http://[::1/x\": Malformed input to a URL function", "sem resposta (Malformed input to a URL function)",
       "parse \"http://[::1/x\": Malformed input to a URL function"},
      {{requestEnd::unanswered, 0, -1, "", "", "push interrompido: o processo da requisição terminou (signal: killed)",
        "", false},
       "push interrompido: o processo da requisição terminou (signal: killed)",
       "sem resposta (push interrompido: o processo da requisição terminou (signal: killed))",
       "push interrompido: o processo da requisição terminou (signal: killed)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endingText(c.how), c.text);
    EXPECT_EQ(briefEnding(c.how), c.brief) << c.text;
    EXPECT_EQ(readableEnding(c.how), c.readable) << c.text;
    // Without the server's own words, what people read is the shown ending.
    if (c.how.words.empty()) {
      EXPECT_EQ(shownEnding(c.how), c.readable) << c.text;
    }
    // The record's Error must equal endingText for the same facts, so the two can't drift apart.
    EXPECT_EQ(outcomeOf(c.how).record.Error, c.text);
  }
  // An empty family keeps its label, so the reader still sees both.
  EXPECT_EQ(familiesText("a", ""), "v4=a; v6=");
}

TEST(PushResultJson, LeavesEmptyMembersOutButAlwaysWritesOk) {
  jsonWriter out(false);
  writePushResult(out, pushResult{});
  // A default pushResult has OK false, and that false is written while the empty texts and the
  // zero expiry are dropped.
  EXPECT_EQ(out.text(), R"({"ok":false})");
  jsonWriter full(false);
  writePushResult(full, pushResult{true, "::1", "l", "b", 5, "e"});
  EXPECT_EQ(full.text(), R"({"ok":true,"ip":"::1","list":"l","label":"b","expires_at":5,"error":"e"})");
}

// An outcome handed over by a push child reads back whole, its facts included.
TEST(PushResultJson, AnOutcomeReadsBackWhole) {
  familyOutcome refused = outcomeOf({requestEnd::answered, 503, 120, "busy", "", "", "", false});
  refused.serverDate = 1'700'000'000;
  // The facts set below differ from one another, so two members swapped in writing or reading
  // would fail the comparison.
  requestEnding untrusted{requestEnd::unanswered, 0, -1, "", "", "certificado do servidor expirado", "https://h/", false};
  untrusted.kind = failureKind::certificateDates;
  untrusted.curlCode = 60;
  untrusted.verifyResult = 10;
  untrusted.osErrno = 111;
  untrusted.lookupCode = -3;
  for (const familyOutcome& outcome : {refused, outcomeOf(untrusted)}) {
    jsonWriter out(false);
    writeFamilyOutcome(out, outcome);
    familyOutcome back;
    endingWords words;
    // Decoding must come before settleEnding, since it fills the words that settleEnding reads.
    ASSERT_TRUE(decodeJsonObject(out.text(), familyOutcomeFields(back, words)));
    ASSERT_TRUE(settleEnding(back.how, words));
    // A newly added fact is covered here only if a row sets it to something other than its default
    // and operator== compares it.
    EXPECT_EQ(back, outcome) << out.text();
  }
}

// A kind a later release names reads as none here: its text is all there is.
TEST(PushResultJson, AnUnknownKindKeepsItsText) {
  requestEnding back;
  endingWords words;
  ASSERT_TRUE(decodeJsonObject(R"({"end":"unanswered","cause":"algo novo","kind":"quantum-noise","errno":5})",
                               requestEndingFields(back, words)));
  ASSERT_TRUE(settleEnding(back, words));
  EXPECT_EQ(back.kind, failureKind::none);
  EXPECT_EQ(back.end, requestEnd::unanswered);
  EXPECT_EQ(endingText(back), "algo novo");
  // An unknown end is refused, unlike an unknown kind.
  words.end = "sideways";
  EXPECT_FALSE(settleEnding(back, words));
}

}  // namespace
}  // namespace tavrel
