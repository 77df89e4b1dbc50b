// The fence's rules for the paths the library writes to: the full form a
// path takes, where it lies against the destination, the system's limits,
// and the memory of folders already looked at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/path_rules.h"

namespace {

std::u16string Full(const std::u16string& path) {
    std::u16string out(path.size(), u'#');
    out.resize(FullPathOf(path.data(), path.size(), out.data()));
    return out;
}

struct FullCase {
    const char16_t* path;
    const char16_t* full;  // u"" when the fence lets nothing through it
};

const FullCase FullCases[] = {
    {u"C:\\dest\\a.txt", u"C:\\dest\\a.txt"},
    {u"c:/dest//sub\\\\a.txt", u"c:\\dest\\sub\\a.txt"},
    {u"C:\\dest\\.\\a.txt", u"C:\\dest\\a.txt"},
    {u"C:\\dest\\sub\\..\\a.txt", u"C:\\dest\\a.txt"},
    {u"C:\\dest\\..\\..\\..\\victim.txt", u"C:\\victim.txt"},
    {u"C:\\..", u"C:"},
    {u"C:\\dest\\", u"C:\\dest"},
    {u"C:\\", u"C:"},
    // A folder's part loses one trailing dot, the last part every dot and blank.
    {u"C:\\dest.\\a", u"C:\\dest\\a"},
    {u"C:\\dest..\\a", u"C:\\dest.\\a"},
    {u"C:\\dest \\a", u"C:\\dest \\a"},
    {u"C:\\dest\\a. . ", u"C:\\dest\\a"},
    {u"C:\\dest\\a \\", u"C:\\dest\\a "},
    {u"\\\\server\\share\\dest\\..\\..\\a", u"\\\\server\\share\\a"},
    // Not absolute: resolved by the system against a current folder of the moment.
    {u"a.txt", u""},
    {u"C:a.txt", u""},
    {u"\\a.txt", u""},
    {u"/a.txt", u""},
    {u"C:", u""},
    // Raw and device forms, which skip the system's rules.
    {u"\\\\?\\C:\\dest\\a", u""},
    {u"\\\\.\\C:\\dest\\a", u""},
    {u"//?/C:/dest/a", u""},
    {u"\\??\\C:\\dest\\a", u""},
    // A share without its name.
    {u"\\\\server", u""},
    {u"\\\\server\\", u""},
    // Parts of dots and blanks that Windows versions read differently.
    {u"C:\\dest\\...\\a", u""},
    {u"C:\\dest\\.. \\a", u""},
    {u"C:\\dest\\ .", u""},
    {u"", u""},
};

TEST(FullPathOf, FollowsTheSystemsRulesOrRefuses) {
    for (const FullCase& row : FullCases)
        EXPECT_EQ(Full(row.path), std::u16string(row.full))
            << std::string(row.path, row.path + std::char_traits<char16_t>::length(row.path));
}

bool SameIgnoringAsciiCase(const char16_t* a, const char16_t* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

struct PositionCase {
    const char16_t* full;
    const char16_t* folder;
    PathPlace place;
    const char16_t* below;  // Inside: the part below
};

const PositionCase PositionCases[] = {
    {u"C:\\dest\\a\\b.txt", u"C:\\dest", PathPlace::Inside, u"a\\b.txt"},
    {u"c:\\DEST\\a", u"C:\\dest", PathPlace::Inside, u"a"},
    {u"C:\\dest", u"C:\\dest", PathPlace::TheFolder, u""},
    {u"C:\\tmp", u"C:\\tmp\\new\\dest", PathPlace::OnTheWay, u""},
    {u"C:", u"C:\\dest", PathPlace::OnTheWay, u""},
    {u"C:\\destination\\a", u"C:\\dest", PathPlace::Outside, u""},
    {u"C:\\des", u"C:\\dest", PathPlace::Outside, u""},
    {u"C:\\other\\a", u"C:\\dest", PathPlace::Outside, u""},
    {u"D:\\dest\\a", u"C:\\dest", PathPlace::Outside, u""},
    {u"C:\\a.txt", u"C:", PathPlace::Inside, u"a.txt"},
};

TEST(PositionOf, PlacesAFullPathAgainstTheDestination) {
    for (const PositionCase& row : PositionCases) {
        const std::u16string full = row.full, folder = row.folder;
        const PathPosition position =
            PositionOf(full.data(), full.size(), folder.data(), folder.size(), SameIgnoringAsciiCase);
        EXPECT_EQ(position.place, row.place) << std::string(full.begin(), full.end());
        if (row.place == PathPlace::Inside) {
            EXPECT_EQ(full.substr(position.below), std::u16string(row.below));
        }
    }
}

TEST(ExceedsPathLimits, APartOver255OrAWholeOf260) {
    const std::u16string dest = u"C:\\dest\\";
    EXPECT_FALSE(ExceedsPathLimits((dest + std::u16string(240, u'n')).data(), dest.size() + 240));
    EXPECT_FALSE(ExceedsPathLimits((u"\\\\" + std::u16string(255, u'n')).data(), 257));
    EXPECT_TRUE(ExceedsPathLimits((u"\\\\" + std::u16string(256, u'n')).data(), 258));
    EXPECT_TRUE(ExceedsPathLimits((dest + std::u16string(260 - dest.size(), u'n')).data(), 260));
    std::u16string deep = u"C:";
    while (deep.size() < 259) deep += u"\\ab";
    deep.resize(259);
    EXPECT_FALSE(ExceedsPathLimits(deep.data(), deep.size()));
}

TEST(FolderMemory, RemembersExactFoldersWithWhatWasFoundAndStaysBounded) {
    void* storage = std::malloc(FolderMemoryBytes);
    ASSERT_NE(storage, nullptr);
    FolderMemory memory{};
    InitFolderMemory(memory, storage);
    auto remembered = [&](const std::u16string& folder) {
        FolderLook look{};
        return RemembersFolder(memory, folder.data(), folder.size(), look) ? static_cast<int>(look) : -1;
    };
    const std::u16string a = u"C:\\dest\\a", b = u"C:\\dest\\b", upper = u"C:\\DEST\\a";
    EXPECT_EQ(remembered(a), -1);
    RememberFolder(memory, a.data(), a.size(), FolderLook::Clean);
    RememberFolder(memory, b.data(), b.size(), FolderLook::HoldsLinks);
    EXPECT_EQ(remembered(a), static_cast<int>(FolderLook::Clean));
    EXPECT_EQ(remembered(b), static_cast<int>(FolderLook::HoldsLinks));
    // Another spelling is another look: never a folder taken for another.
    EXPECT_EQ(remembered(upper), -1);
    EXPECT_EQ(remembered(a.substr(0, a.size() - 1)), -1);
    // A second look replaces the first.
    RememberFolder(memory, a.data(), a.size(), FolderLook::HoldsLinks);
    EXPECT_EQ(remembered(a), static_cast<int>(FolderLook::HoldsLinks));
    EXPECT_EQ(memory.count, 2u);

    // Far more folders than it holds, and long ones: it forgets and goes on.
    std::vector<std::u16string> many;
    for (int i = 0; i < 20000; ++i) {
        std::u16string folder = u"C:\\dest\\" + std::u16string(1 + i % 300, u'x');
        for (char c : std::to_string(i)) folder += static_cast<char16_t>(c);
        RememberFolder(memory, folder.data(), folder.size(), FolderLook::Clean);
        EXPECT_EQ(remembered(folder), static_cast<int>(FolderLook::Clean));
        many.push_back(std::move(folder));
    }
    EXPECT_LE(memory.count, FolderMemorySlots);
    EXPECT_LE(memory.textsUsed, FolderMemoryTextUnits);
    EXPECT_EQ(remembered(many.back()), static_cast<int>(FolderLook::Clean));
    const std::u16string huge(FolderMemoryLongest + 1, u'y');
    RememberFolder(memory, huge.data(), huge.size(), FolderLook::Clean);
    EXPECT_EQ(remembered(huge), -1);
    std::free(storage);
}

}  // namespace
