/*
 * Checks how a WebDAV multistatus body is read, from the text of a single tag up to a streamed
 * list of elements. The body goes through `MultistatusReader` in pieces: `feed` takes one and
 * returns false once the reader wants no more, elements come out through a callback, and `finish`
 * says whether the body was whole, stopped short or broke the size limit. The tests on the reader
 * go through `read_in_pieces`, which repeats one body at several cuts, as the outcome must not
 * depend on them.
 */
#include "sync/transport/multistatus.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {
namespace {

// The text runs from the first opening tag to the first closing tag of the same local name.
// Nesting is not followed and prefixes need not match, so `<d:href><d:href>x</d:href>` gives
// `<d:href>x`. A self-closed `<d:getetag/>` counts as an opening tag too. A tag that is absent or
// never closed gives an empty text, and entities are left undecoded.
TEST(TagText, FindsTheFirstElementByLocalNameInAnyCase) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"href", "<d:href>/a</d:href>", "/a"},
      {"href", "<HREF>/a</D:HREF>", "/a"},
      {"href", "<ns0:href xmlns:ns0=\"DAV:\">\n /a \n</ns0:href>", "\n /a \n"},
      {"href", "<d:href>a&amp;b</d:href><d:href>2</d:href>", "a&amp;b"},
      {"href", "<d:hrefx>no</d:hrefx>", ""},
      {"href", "<d:href>never closed", ""},
      {"href", "<d:href><d:href>x</d:href>", "<d:href>x"},
      {"response", "<d:responsedescription>x</d:responsedescription>", ""},
      {"getetag", "<d:getetag/><d:getetag>\"t\"</d:getetag>", "<d:getetag>\"t\""},
      {"href", "<\xC3\xA9:href>ok</\xC3\xA9:href>", "ok"},  // a Unicode word prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tag_text(c.name, c.text), c.want);
  }
}

// The result is not decoded again: `&amp;lt;` ends as `&lt;`, not as `<`. Unknown, malformed and
// unterminated references stay as written. Zero, the surrogate D800 and 110000, which lies past
// the last code point, each become U+FFFD, in UTF-8 the bytes EF BF BD.
TEST(DecodeXmlText, ReplacesPredefinedEntitiesAndCharacterReferencesOnce) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
      {"&#65;&#x42;&#X43;&#xfc;", "ABC\xC3\xBC"},
      {"&amp;lt;", "&lt;"},
      {"&nbsp;&foo;&#;&#xZZ;& x;", "&nbsp;&foo;&#;&#xZZ;& x;"},
      {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tail &amp", "tail &amp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_xml_text(c.in), c.want);
  }
}

// One line per element: what a listing reads from it.
std::vector<std::string> shown(const std::vector<MultistatusResponse>& items) {
  std::vector<std::string> out;
  for (const MultistatusResponse& item : items) {
    // A missing length shows as "-", which keeps it apart from a length of 0.
    out.push_back(item.href + (item.is_dir ? " dir" : " file") + " tag=" + item.etag +
                  " length=" + (item.length ? std::to_string(*item.length) : "-") +
                  " modified=" + item.lastmodified);
  }
  return out;
}

// The elements a reader takes when `body` comes in pieces of `piece` bytes, and how it ends.
std::pair<std::vector<std::string>, MultistatusReader::End> read_in_pieces(
    std::string_view body, std::size_t piece, std::size_t limit = SIZE_MAX) {
  std::vector<MultistatusResponse> items;
  // The callback appends to `items` by reference, so `items` has to outlive the reader.
  MultistatusReader reader([&](MultistatusResponse&& item) { items.push_back(std::move(item)); },
                           limit);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // Feeding stops at the first refusal, but `finish` still runs, as the end state comes from it.
    if (!reader.feed(body.substr(at, piece))) break;
  }
  const MultistatusReader::End end = reader.finish();
  return {shown(items), end};
}

TEST(MultistatusReader, TakesTheSameElementsHoweverTheBodyIsCut) {
  const std::string body =
      "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
      "<D:response><D:href>/d/caf\xC3\xA9/</D:href><D:propstat><D:prop><D:resourcetype>"
      "<D:collection/></D:resourcetype><D:getetag>\"e1\"</D:getetag></D:prop></D:propstat>"
      "</D:response>\n"
      "<d:responsedescription>not an element</d:responsedescription>"
      "<\xC3\xA9:response><\xC3\xA9:href>/d/\xF0\x9F\x98\x80 smile</\xC3\xA9:href>"
      "<\xC3\xA9:getcontentlength> 42 </\xC3\xA9:getcontentlength>"
      "<\xC3\xA9:getlastmodified>Mon, 01 Jan 2024</\xC3\xA9:getlastmodified></\xC3\xA9:response>"
      "<RESPONSE><HREF>/d/bad\xFF\xC3 bytes&amp;more</HREF><GETETAG>W/\"w\"</GETETAG></RESPONSE>"
      "<d:response><d:href></d:href></d:response>"
      "<ns1:response xmlns:ns1=\"DAV:\"><ns1:href>/d/long</ns1:href><ns1:resourcetype>"
      "<ns1:collection></ns1:collection></ns1:resourcetype></ns1:response>\n"
      "</D:multistatus >\n";
  // Five elements go in and four come out, as the one with an empty href is dropped. An etag loses
  // a quote at either end only, which leaves `W/"w` from `W/"w"`. The stray bytes FF and C3 each
  // become U+FFFD.
  const std::vector<std::string> want = {
      "/d/caf\xC3\xA9/ dir tag=e1 length=- modified=",
      "/d/\xF0\x9F\x98\x80 smile file tag= length=42 modified=Mon, 01 Jan 2024",
      "/d/bad\xEF\xBF\xBD\xEF\xBF\xBD bytes&more file tag=W/\"w length=- modified=",
      "/d/long dir tag= length=- modified=",
  };
  EXPECT_EQ(shown(scan_multistatus(body)), want);
  // Trying each size from one byte up puts cuts inside tags, entities and multi-byte characters.
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    SCOPED_TRACE(piece);
    const auto [items, end] = read_in_pieces(body, piece);
    EXPECT_EQ(items, want);
    EXPECT_EQ(end, MultistatusReader::End::Whole);
  }
}

// A body is whole only once the closing multistatus tag is complete with its `>` and no element
// has been begun after it. An element that is cut off is not handed over, so `items` counts
// finished ones.
TEST(MultistatusReader, TellsAWholeBodyFromOneThatStopsShort) {
  using End = MultistatusReader::End;
  const std::string one = "<d:response><d:href>/a</d:href></d:response>";
  struct Case {
    std::string body;
    End want;
    std::size_t items;
  };
  const Case cases[] = {
      {"<d:multistatus>" + one + "</d:multistatus>", End::Whole, 1},
      {"<d:multistatus></d:multistatus>", End::Whole, 0},
      {"<multistatus>" + one + one + "</MULTISTATUS\n>", End::Whole, 2},
      {"<d:multistatus>" + one, End::Unended, 1},
      {"<d:multistatus>" + one + "<d:response><d:href>/b</d:href>", End::Unended, 1},
      {"<d:multistatus>" + one + "</d:multistatus>" + "<d:response><d:href>/b", End::Unended, 1},
      {"<d:multistatus>" + one + "</d:multistatus", End::Unended, 1},
      {"", End::Unended, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.body.size() + 1}) {
      const auto [items, end] = read_in_pieces(c.body, piece);
      EXPECT_EQ(end, c.want);
      EXPECT_EQ(items.size(), c.items);
    }
  }
}

TEST(MultistatusReader, AnElementOrATagLargerThanTheLimitEndsIt) {
  using End = MultistatusReader::End;
  const std::size_t limit = 1000;
  // Pads with spaces to exactly `size` bytes. The markup with a two-byte href takes 44 bytes, so a
  // size of 60 adds 16 spaces; a smaller `size` than the markup would wrap the unsigned
  // subtraction.
  const auto element = [](std::string_view href, std::size_t size) {
    std::string text = "<d:response><d:href>" + std::string(href) + "</d:href>";
    const std::string close = "</d:response>";
    text.append(size - text.size() - close.size(), ' ');
    return text + close;
  };
  struct Case {
    const char* name;
    std::string body;
    End want;
    std::size_t items;
  };
  // The limit is inclusive and counts the element with its tags: 1000 bytes pass and 1001 end the
  // reading. Elements taken earlier are kept and later ones, such as `/c`, are not reached. No
  // body here closes a multistatus, so staying within the limit ends as Unended.
  const Case cases[] = {
      {"at the limit", element("/a", limit) + element("/b", 60), End::Unended, 2},
      {"one byte over", element("/a", 60) + element("/b", limit + 1) + element("/c", 60),
       End::TooLarge, 1},
      // Text between elements is never held, however long.
      {"long text between", element("/a", 60) + std::string(100 * limit, 'x') + element("/b", 60),
       End::Unended, 2},
      {"a tag that never ends", element("/a", 60) + "<" + std::string(2 * limit, 'r'),
       End::TooLarge, 1},
      {"an element that never closes",
       element("/a", 60) + "<d:response>" + std::string(2 * limit, 'x'), End::TooLarge, 1},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, c.body.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto [items, end] = read_in_pieces(c.body, piece, limit);
      EXPECT_EQ(end, c.want);
      EXPECT_EQ(items.size(), c.items);
    }
  }
}

}  // namespace
}  // namespace velto
