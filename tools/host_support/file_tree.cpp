#include "host_support/file_tree.h"

#include <fstream>
#include <iterator>

namespace host_support {

FileTree ReadFileTree(const std::filesystem::path& root) {
    FileTree tree;
    std::error_code error;
    if (!std::filesystem::exists(root, error)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto utf8 = entry.path().lexically_relative(root).generic_u8string();
        std::string& contents = tree[std::string(utf8.begin(), utf8.end())];
        if (entry.is_directory()) {
            contents = "<folder>";
        } else {
            std::ifstream file(entry.path(), std::ios::binary);
            contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    }
    return tree;
}

}  // namespace host_support
