// arc-write: writes a real FreeArc archive, stored or LZMA-compressed, from
// a folder or from a table of entries with any names.
//
//   arc-write [--method storing|lzma] [--block-bytes N] <folder> <archive>
//   arc-write [--method storing|lzma] --table <table> <archive>
//
// A table has one entry a line, fields split by tabs; in a field the pairs
// \t, \n, a doubled backslash, and \xHH stand for those bytes. Empty lines and lines starting with # are
// skipped.
//   block <method>                         begins a new block ("storing" or "lzma")
//   file  <folder> <name> <contents> [index]
//   dir   <folder> <name> [index]
// <folder> uses '/' between its parts ("" is the root); [index], when given,
// is written as the entry's folder index in place of the right one.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "arc_writer.h"
#include "lzma_method.h"

namespace {

using arc_writer::Block;
using arc_writer::Entry;
using arc_writer::WriteError;

int Usage() {
    std::cerr << "usage: arc-write [--method storing|lzma] [--block-bytes N] <folder> <archive>\n"
                 "       arc-write [--method storing|lzma] --table <table> <archive>\n";
    return 2;
}

std::string MethodNamed(const std::string& name) {
    if (name == "storing" || name == arc_writer::StoringMethod) return arc_writer::StoringMethod;
    if (name == "lzma" || name == arc_writer::LzmaMethod) return arc_writer::LzmaMethod;
    throw WriteError("unknown method \"" + name + "\" (storing or lzma)");
}

std::string Unescaped(const std::string& field, int line) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        const char next = i + 1 < field.size() ? field[i + 1] : '\0';
        if (next == 't') out += '\t';
        else if (next == 'n') out += '\n';
        else if (next == '\\') out += '\\';
        else if (next == 'x' && i + 3 < field.size() && std::isxdigit(static_cast<unsigned char>(field[i + 2])) &&
                 std::isxdigit(static_cast<unsigned char>(field[i + 3]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16));
            i += 2;
        } else {
            throw WriteError("line " + std::to_string(line) + ": a lone backslash in \"" + field + "\"");
        }
        ++i;
    }
    return out;
}

std::vector<Block> BlocksFromTable(const std::string& tableFile, const std::string& method) {
    std::ifstream in(tableFile, std::ios::binary);
    if (!in) throw WriteError("cannot read " + tableFile);
    std::vector<Block> blocks;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(text);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(Unescaped(field, line));
        if (text.back() == '\t') fields.emplace_back();
        const std::string& kind = fields[0];
        if (kind == "block" && fields.size() == 2) {
            blocks.push_back(Block{MethodNamed(fields[1]), {}});
            continue;
        }
        const bool file = kind == "file" && (fields.size() == 4 || fields.size() == 5);
        const bool folder = kind == "dir" && (fields.size() == 3 || fields.size() == 4);
        if (!file && !folder) throw WriteError("line " + std::to_string(line) + ": not an entry: " + text);
        Entry entry;
        entry.folder = fields[1];
        entry.name = fields[2];
        entry.isFolder = folder;
        if (file) entry.bytes = fields[3];
        const std::size_t indexField = file ? 4 : 3;
        if (fields.size() > indexField) entry.folderIndex = std::stoull(fields[indexField]);
        if (blocks.empty()) blocks.push_back(Block{method, {}});
        blocks.back().entries.push_back(std::move(entry));
    }
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string method = arc_writer::StoringMethod;
    std::uint64_t blockBytes = 0;
    std::string table;
    std::vector<std::string> positional;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool hasValue = i + 1 < args.size();
            if (args[i] == "--method" && hasValue) method = MethodNamed(args[++i]);
            else if (args[i] == "--block-bytes" && hasValue) blockBytes = std::stoull(args[++i]);
            else if (args[i] == "--table" && hasValue) table = args[++i];
            else if (args[i].starts_with("--")) return Usage();
            else positional.push_back(args[i]);
        }
        if (positional.size() != (table.empty() ? 2u : 1u)) return Usage();
        const std::vector<Block> blocks = table.empty()
                                              ? arc_writer::BlocksFromFolder(positional[0], method, blockBytes)
                                              : BlocksFromTable(table, method);
        const auto archive = arc_writer::WriteArchive(blocks, arc_writer::LzmaCompressor());
        arc_writer::WriteFile(positional.back(), archive.bytes);
        std::size_t entries = 0;
        for (const auto& block : blocks) entries += block.entries.size();
        std::cout << positional.back() << ": " << entries << " entries in " << blocks.size() << " blocks, "
                  << archive.bytes.size() << " bytes\n";
    } catch (const std::exception& error) {
        std::cerr << "arc-write: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
