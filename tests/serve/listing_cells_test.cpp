#include "serve/listing_cells.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvane {
namespace {

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = kib * 1024;
constexpr std::uint64_t gib = mib * 1024;
constexpr std::uint64_t tib = gib * 1024;
constexpr std::uint64_t pib = tib * 1024;

struct SizeCase {
    std::uint64_t size;
    const char* long_text;
    const char* short_text;
};

TEST(FormatSize, BothUnitTablesAcrossEveryBoundary) {
    const SizeCase cases[] = {
        {0, "0", "0"},
        {1, "1 bytes", "1"},
        {5, "5 bytes", "5"},
        {1023, "1023 bytes", "1023"},
        {1024, "1.0 kiB", "1.0K"},
        {1075, "1.0 kiB", "1.0K"},  // 1.0498: rounds down
        {1126, "1.1 kiB", "1.1K"},  // 1.0996: rounds up
        {1280, "1.2 kiB", "1.2K"},  // 1.25 exactly: tie to even
        {1536, "1.5 kiB", "1.5K"},
        {1792, "1.8 kiB", "1.8K"},           // 1.75 exactly: tie to even
        {2304, "2.2 kiB", "2.2K"},           // 2.25
        {2816, "2.8 kiB", "2.8K"},           // 2.75
        {mib - 1, "1024.0 kiB", "1024.0K"},  // unit chosen before rounding
        {mib, "1.0 MiB", "1.0M"},
        {gib - 1, "1024.0 MiB", "1024.0M"},
        {gib, "1.0 GiB", "1.0G"},
        {5 * gib, "5.0 GiB", "5.0G"},
        {tib - 1, "1024.0 GiB", "1024.0G"},
        {tib, "1.0 TiB", "1.0T"},
        {pib - 1, "1024.0 TiB", "1024.0T"},
        {pib, "1.0 PiB", "1.0P"},
        {1000 * pib, "1000.0 PiB", "1000.0P"},
        {std::numeric_limits<std::uint64_t>::max(), "16384.0 PiB", "16384.0P"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(format_size(c.size, SizeUnits::Long), c.long_text);
        EXPECT_EQ(format_size(c.size, SizeUnits::Short), c.short_text);
    }
}

TEST(FormatSize, ProcessWideChoiceFollowsDefaultConfiguration) {
    // No configuration is installed in the unit tests: the default is the long table.
    EXPECT_EQ(process_size_units(), SizeUnits::Long);
    EXPECT_EQ(format_size(1536), "1.5 kiB");
    std::string out = "size=";
    append_size(out, 0);
    EXPECT_EQ(out, "size=0");
}

struct DateCase {
    std::int64_t seconds;
    const char* text;
};

TEST(FormatDate, CalendarDatesInUtc) {
    const DateCase cases[] = {
        {0, "01-Jan-1970 00:00"},
        {86399, "01-Jan-1970 23:59"},      // last second of a day keeps its day
        {951782400, "29-Feb-2000 00:00"},  // leap day
        {951782400 + 86400, "01-Mar-2000 00:00"},
        {1700000000, "14-Nov-2023 22:13"},
        {-1, "31-Dec-1969 23:59"},               // before 1970: its real date
        {-2203891200 - 1, "28-Feb-1900 23:59"},  // 1900 is no leap year
        {-62135596800, "01-Jan-0001 00:00"},     // years below 1000 keep four digits
        {-62167219200, "01-Jan-0000 00:00"},
        {-62167219200 - 1, "31-Dec--0001 23:59"},  // negative years: sign, then four digits
        {253402300800 - 1, "31-Dec-9999 23:59"},
        {253402300800, "01-Jan-10000 00:00"},
        {-8334601228800, "01-Jan--262143 00:00"},  // earliest representable instant
        {8210266876799, "31-Dec-262142 23:59"},    // latest representable instant
        {-8334601228800 - 1, "(unknown)"},
        {8210266876799 + 1, "(unknown)"},
        {std::numeric_limits<std::int64_t>::min(), "(unknown)"},
        {std::numeric_limits<std::int64_t>::max(), "(unknown)"},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format_date(c.seconds), c.text);
    }
}

TEST(FormatDate, AppendsToExistingText) {
    std::string out = "<td>";
    append_date(out, 0);
    EXPECT_EQ(out, "<td>01-Jan-1970 00:00");
}

}  // namespace
}  // namespace orvane
