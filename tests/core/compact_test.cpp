/*
 * Checks the compact building blocks for path trees against plain standard types: Tag against
 * std::string, StoredPath against std::string_view, and PathMap against std::map. PathStore keeps
 * the bytes of each distinct path once, and the views and StoredPaths it returns point at those
 * bytes. PathMap keys come from one store shared between maps, so two maps with the same path hold
 * the same pointer. The map tests apply the same steps to a map and a model, then compare size,
 * order and values.
 */
#include "sync/core/compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velto {
namespace {

// --- Tag --------------------------------------------------------------------------------------

TEST(Tag, KeepsEveryTextWholeInlineOrOnTheHeap) {
  // The lengths sit on both sides of Tag::INLINE, where storage changes. The last text is given
  // its length of 3 because a plain literal would end at the zero byte.
  const std::string texts[] = {
      "",
      "\"a\"",
      "W/\"5f1a-2b\"",
      std::string(Tag::INLINE, 'x'),
      std::string(Tag::INLINE + 1, 'y'),
      "\"" + std::string(64, 'e') + "\"",
      std::string("a\0b", 3),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Tag tag(text);
    EXPECT_EQ(tag.view(), text);
    EXPECT_EQ(tag.size(), text.size());
    EXPECT_EQ(tag.empty(), text.empty());
    Tag copied(tag);
    EXPECT_EQ(copied, tag);
    Tag moved(std::move(copied));
    EXPECT_EQ(moved.view(), text);
    // A Tag promises more than std::string here: the moved-from object is empty, not merely valid
    // with unspecified text.
    EXPECT_TRUE(copied.empty());
    Tag assigned("other");
    assigned = moved;
    EXPECT_EQ(assigned.view(), text);
    // 40 letters and two quotes make 42. The same object then takes tag's text, so it must replace
    // what it holds whatever the two lengths are.
    assigned = Tag("\"" + std::string(40, 'z') + "\"");
    EXPECT_EQ(assigned.size(), 42U);
    assigned = tag;
    EXPECT_EQ(assigned.str(), text);
    std::ostringstream shown;
    shown << tag;
    EXPECT_EQ(shown.str(), text);
  }
}

TEST(Tag, ComparesByText) {
  EXPECT_EQ(Tag("\"a\""), Tag(std::string("\"a\"")));
  EXPECT_NE(Tag("\"a\""), Tag("\"b\""));
  EXPECT_EQ(Tag(std::string(30, 'q')), Tag(std::string(30, 'q')));
  EXPECT_NE(Tag(std::string(30, 'q')), Tag(std::string(31, 'q')));
  EXPECT_TRUE(Tag("x") == std::string_view("x"));
}

// --- PathStore --------------------------------------------------------------------------------

TEST(PathStore, KeepsEqualTextsOnceAndEveryViewValid) {
  PathStore store;
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    texts.push_back("folder-" + std::to_string(i % 97) + "/f" + std::to_string(i));
    // Texts with a block of their own, between the others: longer than a block, and not.
    if (i == 7000) texts.push_back(std::string(70000, 'L'));
    if (i == 14000) texts.push_back(std::string(20000, 'M'));
  }
  // The views are checked only after everything has been interned, so a store that moved its bytes
  // while growing would be caught.
  std::vector<std::string_view> kept;
  for (const std::string& text : texts) kept.push_back(store.intern(text));
  // Each name ends in its own i, so all are distinct although only 97 folder names occur: 20000
  // names and two long texts make 20002.
  EXPECT_EQ(store.count(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(kept[i], texts[i]);
    // Interned again: the same bytes, not a copy.
    EXPECT_EQ(store.intern(texts[i]).data(), kept[i].data());
  }
  EXPECT_EQ(store.count(), texts.size());
  EXPECT_TRUE(store.intern("").empty());
}

TEST(PathStore, TheTreesAliveAtOneTimeShareOneStore) {
  std::shared_ptr<PathStore> first = PathStore::shared();
  EXPECT_EQ(PathStore::shared(), first);
  const PathStore* was = first.get();
  const std::string_view kept = first->intern("shared/path");
  EXPECT_EQ(PathStore::shared()->intern("shared/path").data(), kept.data());
  // This is the last holder, since the temporaries returned by shared() above died with their
  // statements. The view in kept points into the store and must not be read from here on.
  first.reset();
  // With no holder left the store goes, and the next one starts empty.
  std::shared_ptr<PathStore> next = PathStore::shared();
  // Zero is seen only if nothing else in the process, such as a map that outlives its test, still
  // holds the shared store.
  EXPECT_EQ(next->count(), 0U);
  static_cast<void>(was);
}

TEST(StoredPath, ReadsAndComparesAsItsText) {
  PathStore store;
  EXPECT_TRUE(StoredPath().empty());
  EXPECT_TRUE(store.keep("").empty());
  // Pairs in both orders, with prefixes, bytes above ASCII and a long text of its own block.
  const std::vector<std::string> texts = {
      "a", "a/b", "a-b", "ab", "a/b/c", "\xc3\xa9", "A", "b", "", "a b", std::string(30000, 'x')};
  for (const std::string& a : texts) {
    // kept stays alive while the inner loop adds further texts to the store, so its bytes must not
    // move.
    const StoredPath kept = store.keep(a);
    EXPECT_EQ(kept.view(), a);
    EXPECT_EQ(kept.size(), a.size());
    EXPECT_EQ(store.keep(a).data(), kept.data());  // kept once
    for (const std::string& b : texts) {
      SCOPED_TRACE(a.substr(0, 8) + " | " + b.substr(0, 8));
      // string_view orders chars as unsigned bytes, which puts "\xc3\xa9" after "b" and "A" before
      // "a".
      const auto want = std::string_view(a) <=> std::string_view(b);
      EXPECT_EQ(kept <=> store.keep(b), want);
      EXPECT_EQ(kept <=> std::string_view(b), want);
      EXPECT_EQ(kept <=> b, want);
      EXPECT_EQ(kept == b.c_str(), a == b);
      EXPECT_EQ(std::string_view(b) == kept, a == b);
      EXPECT_EQ(std::string_view(b) < kept, b < a);
    }
  }
}

// --- PathMap ----------------------------------------------------------------------------------

using Map = PathMap<int>;
using Model = std::map<std::string, int>;

// Walks both in step, so order is checked as well as content. An ASSERT here leaves only this
// helper, and the calling test goes on.
void expect_same(const Map& map, const Model& model) {
  ASSERT_EQ(map.size(), model.size());
  auto at = map.begin();
  for (const auto& [key, value] : model) {
    ASSERT_NE(at, map.end());
    EXPECT_EQ(at->first, key);
    EXPECT_EQ(at->second, value);
    ++at;
  }
  EXPECT_EQ(at, map.end());
}

TEST(PathMap, BehavesAsAnOrderedMapOfPaths) {
  // Each case: the keys inserted, in order (a key seen again is assigned), then the keys erased.
  struct Case {
    std::string_view name;
    std::vector<std::string> insert;
    std::vector<std::string> erase;
  };
  std::vector<std::string> ascending, descending, shuffled, folders;
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    // Padding to five digits makes byte order equal number order; unpadded, "p10" would sort
    // before "p2".
    std::snprintf(name, sizeof name, "p%05d", i);
    ascending.emplace_back(name);
  }
  descending.assign(ascending.rbegin(), ascending.rend());
  shuffled = ascending;
  // The fixed seed gives the same order on every run with a given standard library, so a failure
  // can be repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  // Gives 30 * 41 = 1230 keys, each folder ahead of its files but not in byte order overall: "t2"
  // is inserted before "t10", which sorts first.
  for (int top = 0; top < 30; ++top) {
    folders.push_back("t" + std::to_string(top));
    for (int f = 0; f < 40; ++f) {
      folders.push_back("t" + std::to_string(top) + "/f" + std::to_string(f));
    }
  }
  // Takes indexes 0, 3, 6 and so on of 3000, so 1000 keys scattered over the map go and 2000 stay.
  std::vector<std::string> every_third;
  for (std::size_t i = 0; i < shuffled.size(); i += 3) every_third.push_back(shuffled[i]);
  const Case cases[] = {
      {"empty", {}, {"a"}},
      {"one", {"a"}, {}},
      {"the same key twice", {"a", "b", "a"}, {"missing"}},
      {"ascending, as a journal file is read", ascending, {}},
      {"descending", descending, {"p00000", "p02999"}},
      {"shuffled, as a scan meets paths", shuffled, every_third},
      {"everything erased again", shuffled, shuffled},
      {"folders and what is in them", folders, {"t3", "t3/f0"}},
      {"bytes above ASCII sort after it", {"\xc3\xa9", "z", "a/b", "a", "a-b", "a.b"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    Model model;
    int value = 0;
    for (const std::string& key : c.insert) {
      // Every insertion carries a new value, so an assignment that was lost shows up: inserting a,
      // b, a must leave a at 3 and b at 2.
      const auto [at, fresh] = map.insert_or_assign(key, ++value);
      // The model is asked before it receives the key; the other way round, contains would always
      // be true.
      EXPECT_EQ(fresh, !model.contains(key));
      EXPECT_EQ(at->first, key);
      model.insert_or_assign(key, value);
    }
    expect_same(map, model);
    for (const std::string& key : c.erase) {
      // Both return the number of entries removed, so an absent key must give 0 and not fail.
      EXPECT_EQ(map.erase(key), model.erase(key));
    }
    expect_same(map, model);
    for (const auto& [key, want] : model) {
      ASSERT_TRUE(map.contains(key));
      EXPECT_EQ(map.find(key)->second, want);
    }
    for (const std::string& key : c.erase) EXPECT_FALSE(map.contains(key));
    EXPECT_FALSE(map.contains("zzzz"));
    EXPECT_EQ(map.find(""), map.end());

    // Drained: every entry handed over once, in order, and the map left empty and usable.
    std::vector<std::pair<std::string, int>> handed;
    // The key arrives as a view and is copied into a std::string, so the list does not depend on
    // the map once it is emptied.
    map.drain([&](std::string_view key, int&& v) { handed.emplace_back(key, v); });
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, int>>(model.begin(), model.end())));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
    map.insert_or_assign("again", 1);
    EXPECT_EQ(map.size(), 1u);
  }
}

TEST(PathMap, FindsTheRunBelowAFolder) {
  Map map;
  for (const char* key : {"a", "a/b", "a/b/c", "a/c", "a-b", "a0", "b", "b/a"}) {
    map.insert_or_assign(key, 1);
  }
  struct Case {
    std::string_view prefix;
    std::vector<std::string_view> below;
  };
  const Case cases[] = {
      {"a/", {"a/b", "a/b/c", "a/c"}},
      {"a/b/", {"a/b/c"}},
      {"b/", {"b/a"}},
      {"c/", {}},
      // "-" sorts before "/", as bytes do.
      {"", {"a", "a-b", "a/b", "a/b/c", "a/c", "a0", "b", "b/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::string_view> got;
    // Keys with a common prefix are neighbours in byte order, so the walk can stop at the first
    // one without it. For "a/" it starts at "a/b" and ends at "a0", because "0" follows "/"; "a"
    // and "a-b" lie before the start.
    for (auto at = map.lower_bound(c.prefix); at != map.end() && at->first.starts_with(c.prefix);
         ++at) {
      got.push_back(at->first);
    }
    EXPECT_EQ(got, c.below);
  }
}

TEST(PathMap, ErasesWhileWalkingAndInSweeps) {
  struct Case {
    std::string_view name;
    int count;
    int keep_every;  // entries whose value is a multiple of this stay
  };
  // The first case keeps 5 of 10, the second 666 of 2000. In the last no value reaches 100000, so
  // nothing stays and the walk has to end properly on a map it has emptied.
  const Case cases[] = {{"small", 10, 2}, {"across runs", 2000, 3}, {"all", 1500, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map walked, swept;
    Model model;
    for (int i = 1; i <= c.count; ++i) {
      const std::string key = "k" + std::to_string(i);
      walked.insert_or_assign(key, i);
      swept.insert_or_assign(key, i);
      if (i % c.keep_every == 0) model.insert_or_assign(key, i);
    }
    for (auto at = walked.begin(); at != walked.end();) {
      // erase returns the entry after the removed one, so the loop must not advance again or it
      // would skip an entry.
      at = at->second % c.keep_every == 0 ? std::next(at) : walked.erase(at);
    }
    expect_same(walked, model);
    const std::size_t gone = erase_if(
        swept, [&](const Map::value_type& item) { return item.second % c.keep_every != 0; });
    EXPECT_EQ(gone, static_cast<std::size_t>(c.count) - model.size());
    expect_same(swept, model);
    EXPECT_EQ(walked, swept);
  }
}

TEST(PathMap, KeysStayValidAndSharedAcrossMaps) {
  Map one, two;
  one.insert_or_assign(std::string("x/y"), 1);
  two.insert_or_assign(std::string("x/y"), 2);
  // One copy of the path for both maps.
  EXPECT_EQ(one.begin()->first.data(), two.begin()->first.data());
  // The view is taken before 5000 insertions and read after them: entries may move inside the map,
  // but the key's bytes may not.
  const std::string_view key = one.begin()->first;
  for (int i = 0; i < 5000; ++i) one.insert_or_assign("n" + std::to_string(i), i);
  EXPECT_EQ(key, "x/y");
  EXPECT_EQ(one.find("x/y")->second, 1);
  // A copy shares path bytes but not values, so assigning 3 in it must leave the 1 in the source
  // alone.
  Map copy = one;
  EXPECT_EQ(copy, one);
  copy.insert_or_assign("x/y", 3);
  EXPECT_FALSE(copy == one);
  EXPECT_EQ(one.find("x/y")->second, 1);
  // emplace and try_emplace keep what is there.
  EXPECT_FALSE(one.emplace("x/y", 9).second);
  EXPECT_EQ(one.at("x/y"), 1);
  EXPECT_TRUE(one.try_emplace("x/z", 4).second);
  EXPECT_EQ(one.at("x/z"), 4);
}

}  // namespace
}  // namespace velto
