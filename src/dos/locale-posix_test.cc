// The locale service on POSIX: which variable names the locale.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "dos/locale.h"

namespace dos {
namespace {

// Sets LC_ALL, LC_CTYPE and LANG for one case, restoring them after.
struct LocaleEnv {
  static constexpr const char* vars[3] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::optional<std::string> saved[3];
  LocaleEnv() {
    for (int i = 0; i < 3; ++i)
      if (const char* v = getenv(vars[i])) saved[i] = v;
  }
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) set(i, saved[i] ? saved[i]->c_str() : nullptr);
  }
  static void set(int i, const char* v) {
    if (v) {
      setenv(vars[i], v, 1);
    } else {
      unsetenv(vars[i]);
    }
  }
};

TEST(Locale, TheFirstOfLcAllLcCtypeAndLangThatIsSetDecides) {
  struct Case {
    const char *lc_all, *lc_ctype, *lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "C.UTF-8", true},
      {"", "", "C.UTF-8", true},  // empty is unset
      {"C", nullptr, "en_US.UTF-8", false},
      {"POSIX", "C.UTF-8", nullptr, false},
      {nullptr, "de_DE.utf8", "C", true},
      {nullptr, nullptr, "xx_YY.UTF-8", true},  // not installed: its name still says UTF-8
      {nullptr, nullptr, "de_DE.UTF-8@euro", true},
      {nullptr, nullptr, "sr_RS.utf-8@latin", true},
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, "de_DE@euro", false},  // no codeset, not installed
      {nullptr, nullptr, "C", false},
  };
  LocaleEnv env;
  for (const Case& c : cases) {
    LocaleEnv::set(0, c.lc_all);
    LocaleEnv::set(1, c.lc_ctype);
    LocaleEnv::set(2, c.lang);
    EXPECT_EQ(utf8_locale(), c.utf8)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace dos
