// From two views of the readers to the events between them: each change
// once, in order, and a card exchanged for another (a new id, or a hint of
// the source's) told apart from one that stayed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/events.hpp"

namespace velora::card {
namespace {

using ::testing::ElementsAreArray;

ReaderView empty(std::string name) {
  ReaderView r;
  r.name = std::move(name);
  return r;
}

ReaderView holding(std::string name, std::string id) {
  ReaderView r = empty(std::move(name));
  r.cardPresent = true;
  r.cardId = id;
  r.token.emplace();
  r.token->label = "BELPIC";
  r.token->serialNumber = std::move(id);
  return r;
}

// "card-inserted A 2": the event's name, its reader and the serial of its card.
std::vector<std::string> said(const std::vector<CardEvent>& events) {
  std::vector<std::string> out;
  for (const CardEvent& e : events) {
    std::string line = std::string(eventName(e.kind)) + " " + e.reader;
    if (e.token) line += " " + e.token->serialNumber;
    out.push_back(line);
  }
  return out;
}

TEST(CardEvents, EachChangeOnceAndInOrder) {
  struct Case {
    const char* what;
    std::vector<ReaderView> before, after;
    ChangeHint hint;
    std::vector<std::string> events;
  } cases[] = {
      {"nothing changed", {empty("A"), holding("B", "1")}, {empty("A"), holding("B", "1")}, {}, {}},
      {"a card put in", {empty("A")}, {holding("A", "1")}, {}, {"card-inserted A 1"}},
      {"a card taken out: the card that left", {holding("A", "1")}, {empty("A")}, {}, {"card-removed A 1"}},
      {"another card in the same reader", {holding("A", "1")}, {holding("A", "2")}, {}, {"card-changed A 2"}},
      {"the same id, but the source saw it exchanged", {holding("A", "1")}, {holding("A", "1")},
       {.swapped = {"A"}}, {"card-changed A 1"}},
      {"a hint for a reader now empty is no change", {empty("A")}, {empty("A")}, {.swapped = {"A"}}, {}},
      {"a reader plugged in", {}, {empty("A")}, {}, {"reader-added A"}},
      {"a reader plugged in with its card", {empty("A")}, {empty("A"), holding("B", "7")}, {},
       {"reader-added B", "card-inserted B 7"}},
      {"a reader unplugged with its card: the card out first", {holding("A", "1"), empty("B")}, {empty("B")}, {},
       {"card-removed A 1", "reader-removed A"}},
      {"everything at once: readers gone first, then in the order of now",
       {holding("A", "1"), empty("B"), holding("C", "3")},
       {holding("C", "4"), holding("B", "2"), empty("D")},
       {},
       {"card-removed A 1", "reader-removed A", "card-changed C 4", "card-inserted B 2", "reader-added D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(said(changesBetween(c.before, c.after, c.hint)), ElementsAreArray(c.events));
  }
}

}  // namespace
}  // namespace velora::card
