/*
 * Checks the table that remembers which origin sent a request under which id. Tests fill it with
 * record and query it with take, which also removes the entry, so the order of the expectations
 * matters. It holds 512 ids and drops the one first recorded when a new id needs room.
 */
#include "reply_router.hpp"

#include <gtest/gtest.h>

namespace tabrelay {
namespace {

TEST(ReplyRouter, TakeGivesTheOriginOnce) {
  ReplyRouter router;
  router.record("media-7", AppOrigin::Media);
  EXPECT_EQ(router.take("media-7"), AppOrigin::Media);
  EXPECT_EQ(router.take("media-7"), std::nullopt);
  EXPECT_EQ(router.take("never"), std::nullopt);
}

TEST(ReplyRouter, LastSenderOfAnIdWins) {
  ReplyRouter router;
  router.record("x", AppOrigin::App);
  router.record("x", AppOrigin::Solvik);
  EXPECT_EQ(router.take("x"), AppOrigin::Solvik);
  EXPECT_EQ(router.take("x"), std::nullopt);
}

TEST(ReplyRouter, KeepsTheNewest512Ids) {
  ReplyRouter router;
  // One more than fits, so "1" is pushed out and "2" becomes the oldest.
  for (int i = 1; i <= 513; ++i) router.record(std::to_string(i), AppOrigin::App);
  EXPECT_EQ(router.take("1"), std::nullopt);
  EXPECT_EQ(router.take("2"), AppOrigin::App);
  EXPECT_EQ(router.take("513"), AppOrigin::App);
}

TEST(ReplyRouter, ARecordedIdKeepsItsPlace) {
  ReplyRouter router;
  for (int i = 1; i <= 512; ++i) router.record(std::to_string(i), AppOrigin::App);
  router.record("1", AppOrigin::Media);  // only the origin changes: "1" is still oldest
  router.record("513", AppOrigin::App);
  EXPECT_EQ(router.take("1"), std::nullopt);
  EXPECT_EQ(router.take("2"), AppOrigin::App);
}

TEST(ReplyRouter, TakenIdsFreeTheirPlace) {
  ReplyRouter router;
  for (int i = 1; i <= 512; ++i) router.record(std::to_string(i), AppOrigin::App);
  // This leaves 511 ids, so "513" fits without pushing out "1".
  EXPECT_EQ(router.take("100"), AppOrigin::App);
  router.record("513", AppOrigin::Solvik);
  EXPECT_EQ(router.take("1"), AppOrigin::App);
  EXPECT_EQ(router.take("513"), AppOrigin::Solvik);
}

}  // namespace
}  // namespace tabrelay
