/*
 * Makes file pairs from a seeded generator, so the number and order of the draws decide the bytes,
 * and a draw added in one place changes what follows it. make_sample() picks the recipe: it
 * derives the modified file from the original, writes the two side by side, or leaves one empty.
 * The shifted kind instead runs code() twice from the same seed, so that the two runs differ in
 * their addresses alone.
 */
#include "sample_inputs.h"

#include <random>

namespace test {

namespace {

std::string random_bytes(std::mt19937 &rng, std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return s;
}

// Gives 0 for n = 0, where the remainder would divide by zero, and then draws nothing.
std::size_t below(std::mt19937 &rng, std::size_t n) {
    return n == 0 ? 0 : rng() % n;
}

// Stops early if erasing empties the string. An erasure that would reach past the end is cut off
// there.
std::string edited(std::mt19937 &rng, std::string s, std::size_t edits) {
    for (std::size_t k = 0; k < edits && !s.empty(); ++k) {
        std::size_t at = below(rng, s.size());
        switch (rng() % 3) {
        case 0:
            s[at] = static_cast<char>(rng());
            break;
        case 1:
            s.insert(at, random_bytes(rng, 1 + below(rng, 40)));
            break;
        default:
            s.erase(at, 1 + below(rng, 40));
        }
    }
    return s;
}

void put_le32(std::string &s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s.push_back(static_cast<char>(v >> (8 * i)));
    }
}

// Instructions of random opcodes, every other one carrying a 4-byte address into the file;
// `moved_from` on, every address has grown by `shift`.
std::string code(std::uint32_t seed, std::size_t size, std::uint32_t moved_from,
                 std::uint32_t shift) {
    // The draws do not depend on moved_from or shift, so two calls with one seed and size make the
    // same instructions.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        s.push_back(static_cast<char>(0x40 + rng() % 16));
        s.push_back(static_cast<char>(rng() % 4));
        if (rng() % 2) {
            std::uint32_t target = static_cast<std::uint32_t>(below(rng, size));
            // With moved_from 1000 and shift 20, address 999 stays and 1000 becomes 1020.
            put_le32(s, target >= moved_from ? target + shift : target);
        }
    }
    s.resize(size);
    return s;
}

} // namespace

const char *sample_name(sample_kind kind) {
    switch (kind) {
    case sample_kind::edits:
        return "edits";
    case sample_kind::moves:
        return "moves";
    case sample_kind::repeats:
        return "repeats";
    case sample_kind::zero_runs:
        return "zero_runs";
    case sample_kind::shifted:
        return "shifted";
    case sample_kind::unrelated:
        return "unrelated";
    case sample_kind::tiny:
        return "tiny";
    case sample_kind::empty_original:
        return "empty_original";
    case sample_kind::empty_modified:
        return "empty_modified";
    }
    return "?";
}

sample_pair make_sample(sample_kind kind, std::uint32_t seed, std::size_t size) {
    std::mt19937 rng(seed);
    sample_pair p;
    switch (kind) {
    case sample_kind::edits:
        p.original = random_bytes(rng, size);
        p.modified = edited(rng, p.original, 1 + size / 500);
        break;
    case sample_kind::moves: {
        p.original = random_bytes(rng, size);
        // For 1600 bytes a piece is 101 long, or shorter where the original ends; the last piece
        // may carry the result past size.
        std::size_t piece = 1 + size / 16;
        while (p.modified.size() < size) {
            p.modified += p.original.substr(below(rng, size), piece);
        }
        break;
    }
    case sample_kind::repeats: {
        std::string motif = random_bytes(rng, 4 + below(rng, 12));
        while (p.original.size() < size) {
            p.original += motif;
            if (rng() % 8 == 0) {
                p.original.push_back(static_cast<char>(rng()));
            }
        }
        p.modified = edited(rng, p.original, 1 + size / 300);
        break;
    }
    case sample_kind::zero_runs:
        while (p.original.size() < size) {
            std::size_t run = below(rng, 4096);
            std::string data = random_bytes(rng, below(rng, 512));
            p.original += std::string(run, '\0') + data;
            // The same data follows a run 0 to 63 zeros longer, so the offsets of the two files
            // drift apart.
            p.modified += std::string(run + below(rng, 64), '\0') + data;
        }
        break;
    case sample_kind::shifted: {
        std::uint32_t insert_at = static_cast<std::uint32_t>(size / 3);
        std::uint32_t shift = 16 + static_cast<std::uint32_t>(below(rng, 200));
        p.original = code(seed, size, ~0u, 0);
        p.modified = code(seed, size, insert_at, shift);
        // Exactly shift bytes go in at insert_at, so an address at or behind that point still
        // names the byte it named before.
        p.modified.insert(insert_at, random_bytes(rng, shift));
        break;
    }
    case sample_kind::unrelated:
        p.original = random_bytes(rng, size);
        p.modified = random_bytes(rng, size);
        break;
    case sample_kind::tiny:
        p.original = random_bytes(rng, below(rng, 20));
        // The + 1 lets the prefix be the whole original and keeps the range non-empty when the
        // original is empty.
        p.modified = p.original.substr(0, below(rng, p.original.size() + 1)) +
                     random_bytes(rng, below(rng, 5));
        break;
    case sample_kind::empty_original:
        p.modified = random_bytes(rng, size);
        break;
    case sample_kind::empty_modified:
        p.original = random_bytes(rng, size);
        break;
    }
    return p;
}

} // namespace test
