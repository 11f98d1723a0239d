#include "sync/transport/multistatus.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velto {
namespace {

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

}  // namespace
}  // namespace velto
