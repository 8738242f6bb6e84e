// pvs_encode.cpp -- PVS encoder: the key frame, then each frame as its cheapest cells, blobs and error pixels
#include "tools/pvs_encode.h"

#include <algorithm>
#include <cstring>

#include "vidorn/depack.h"
#include "vidorn/vinf.h"

namespace pvsenc {

namespace {

constexpr int ROW = FRAME_ROW;
constexpr int NUM_TYPES = 8;

// Field widths of every delta frame: MOVE_A reaches 2 pixels each way, MOVE_B 8 and
// MOVE_C 128; MOVE_X and MOVE_Y 8 (fields of 4 bits).
constexpr int VEC_BITS[3] = {2, 4, 8};
constexpr int HVEC_BITS = 3;
constexpr int VVEC_BITS = 3;
constexpr int NEAR = 8;           // every displacement this close is tried
constexpr int FAR = 32;           // and this far for a few cells that found no copy
constexpr int FAR_SAMPLES = 24;   // those cells
constexpr int POPULAR_MOVES = 8;  // displacements found that way, tried on every cell
// Each pixel that no cell gives costs about this many bits (an error-pixel entry).
constexpr int WRONG_PIXEL_BITS = 16;

using Buffer = std::vector<uint8_t>;  // a frame buffer: rows of 320 bytes, row 0 at the bottom

struct Geometry {
    int width, height;
    int size, log2;   // cell edge
    int columns, rows;  // cells
    BITMAPINFOHEADER info;
};

struct Vec {
    int dx, dy;
    bool operator==(const Vec&) const = default;
};

// Most significant bit first, as the decoder reads.
struct BitWriter {
    Bytes bytes;
    int used = 0;  // bits used in the last byte; 0 = a new byte comes next
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            if (used == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
            used = (used + 1) & 7;
        }
    }
};

// Cell bits as the decoder takes them: it fetches one byte before an item when its
// accumulator holds too few bits, and the last byte it fetches ends the coded frame,
// which is where the special records must start.
struct CellWriter {
    BitWriter out;
    int valid = 0;       // bits in the decoder's accumulator
    size_t fetched = 0;  // bytes it has fetched
    void fetch_if(bool needed) {
        if (needed) {
            valid += 8;
            fetched++;
        }
    }
    void symbol(uint32_t code, int length) {
        fetch_if(valid < 8);
        out.put(code, length);
        valid -= length;
    }
    void byte(uint8_t v) {
        fetch_if(valid < 8);
        out.put(v, 8);
        valid -= 8;
    }
    void field(uint32_t v, int bits) {
        fetch_if(bits > valid);
        out.put(v, bits);
        valid -= bits;
    }
    Bytes finish() const {
        Bytes bytes = out.bytes;
        bytes.resize(fetched, 0);
        return bytes;
    }
};

void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// A displacement d as a field of w bits: 1 .. 2^(w-1) as d - 1, negative ones from 2^w down.
uint32_t displacement_field(int d, int w) {
    return d > 0 ? static_cast<uint32_t>(d - 1) : static_cast<uint32_t>(d + (1 << w));
}

// --- Cell-type code

struct Code {
    int num_codes = NUM_TYPES;
    int length[NUM_TYPES] = {3, 3, 3, 3, 3, 3, 3, 3};
    uint32_t code[NUM_TYPES] = {};
};

// Code lengths of a Huffman code over symbols 0 .. n-1; unused symbols take the longest
// codes. Eight symbols never need more than 7 bits.
void huffman_lengths(const long count[NUM_TYPES], int n, int length[NUM_TYPES]) {
    if (n == 1) {
        length[0] = 0;  // the only symbol costs no bits
        return;
    }
    long weight[2 * NUM_TYPES];
    int parent[2 * NUM_TYPES];
    bool live[2 * NUM_TYPES] = {};
    for (int i = 0; i < n; i++) {
        weight[i] = count[i];
        live[i] = true;
    }
    int nodes = n;
    for (int merge = 0; merge < n - 1; merge++) {
        int a = -1, b = -1;
        for (int i = 0; i < nodes; i++) {
            if (!live[i]) continue;
            if (a < 0 || weight[i] < weight[a]) {
                b = a;
                a = i;
            } else if (b < 0 || weight[i] < weight[b]) {
                b = i;
            }
        }
        weight[nodes] = weight[a] + weight[b];
        live[nodes] = true;
        live[a] = live[b] = false;
        parent[a] = parent[b] = nodes;
        nodes++;
    }
    for (int i = 0; i < n; i++) {
        int depth = 0;
        for (int k = i; k != nodes - 1; k = parent[k]) depth++;
        length[i] = depth;
    }
}

// Canonical codes: by increasing length, then symbol, from the all-zero code.
void assign_codes(Code& c) {
    int order[NUM_TYPES];
    for (int s = 0; s < c.num_codes; s++) order[s] = s;
    std::stable_sort(order, order + c.num_codes, [&](int a, int b) { return c.length[a] < c.length[b]; });
    uint32_t next = 0;  // as an 8-bit prefix
    for (int i = 0; i < c.num_codes; i++) {
        const int s = order[i];
        c.code[s] = next >> (8 - c.length[s]);
        next += 256u >> c.length[s];
    }
}

Code code_for(const long count[NUM_TYPES]) {
    Code c;
    c.num_codes = 1;
    for (int s = 0; s < NUM_TYPES; s++) {
        if (count[s] > 0) c.num_codes = s + 1;
    }
    huffman_lengths(count, c.num_codes, c.length);
    for (int s = c.num_codes; s < NUM_TYPES; s++) c.length[s] = 8;  // costs of types not in the code
    assign_codes(c);
    return c;
}

// --- What each cell can be

enum Tier { TIER_X, TIER_Y, TIER_A, TIER_B, TIER_C, TIERS };
constexpr int TIER_SYMBOL[TIERS] = {CELL_MOVE_X, CELL_MOVE_Y, CELL_MOVE_A, CELL_MOVE_B, CELL_MOVE_C};

struct Choice {
    uint8_t symbol = CELL_SAME;
    Vec move{0, 0};
    uint8_t c0 = 0, c1 = 0;  // fill colour; pattern colours for bits 0 and 1
};

// The exact codings a cell has; without one, the nearest coding and its wrong pixels.
struct CellFind {
    bool same = false;
    int colours = 0;  // distinct colours in the cell, counted up to 3
    uint8_t c0 = 0, c1 = 0;
    bool found[TIERS] = {};
    Vec move[TIERS] = {};
    bool exact = true;
    Choice nearest;
};

// Displacements tried for every cell, by tier.
struct MoveLists {
    std::vector<Vec> tier[TIERS];
};

const MoveLists& near_moves() {
    static const MoveLists lists = [] {
        MoveLists m;
        for (int d = 1; d <= NEAR; d++) {
            for (const int v : {d, -d}) {
                m.tier[TIER_X].push_back({v, 0});
                m.tier[TIER_Y].push_back({0, v});
            }
        }
        const int a_reach = 1 << (VEC_BITS[0] - 1);
        for (int dy = -NEAR; dy <= NEAR; dy++) {
            for (int dx = -NEAR; dx <= NEAR; dx++) {
                if (dx == 0 || dy == 0) continue;
                const bool a = std::abs(dx) <= a_reach && std::abs(dy) <= a_reach;
                m.tier[a ? TIER_A : TIER_B].push_back({dx, dy});
            }
        }
        // Nearest first: a cell in a flat area matches many.
        auto nearer = [](Vec p, Vec q) { return std::abs(p.dx) + std::abs(p.dy) < std::abs(q.dx) + std::abs(q.dy); };
        std::stable_sort(m.tier[TIER_B].begin(), m.tier[TIER_B].end(), nearer);
        return m;
    }();
    return lists;
}

// The tier that codes a displacement, or -1.
int tier_of(Vec v) {
    const int reach_a = 1 << (VEC_BITS[0] - 1), reach_b = 1 << (VEC_BITS[1] - 1), reach_c = 1 << (VEC_BITS[2] - 1);
    const int ax = std::abs(v.dx), ay = std::abs(v.dy);
    if (v.dy == 0) return ax >= 1 && ax <= (1 << HVEC_BITS) ? TIER_X : -1;
    if (v.dx == 0) return ay <= (1 << VVEC_BITS) ? TIER_Y : -1;
    if (ax <= reach_a && ay <= reach_a) return TIER_A;
    if (ax <= reach_b && ay <= reach_b) return TIER_B;
    if (ax <= reach_c && ay <= reach_c) return TIER_C;
    return -1;
}

inline uint64_t load_row(const uint8_t* p, int size) {
    if (size == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool cell_matches(const uint8_t* a, const uint8_t* b, int size, int rows) {
    for (int r = 0; r < rows; r++) {
        if (load_row(a + r * ROW, size) != load_row(b + r * ROW, size)) return false;
    }
    return true;
}

// Pixels that differ, counted row by row up to limit.
int wrong_pixels(const uint8_t* a, const uint8_t* b, int size, int rows, int limit = 1 << 30) {
    int wrong = 0;
    for (int r = 0; r < rows && wrong < limit; r++) {
        for (int c = 0; c < size; c++) wrong += a[r * ROW + c] != b[r * ROW + c];
    }
    return wrong;
}

// Pixels of the cell at (x, y) that belong to the picture: the last cell row may reach
// past it.
int image_rows(const Geometry& g, int y) { return std::min(g.size, g.height - y); }

// A copy source must lie in the picture wherever it gives picture pixels, and wholly in
// the cell area, so that no picture pixel depends on what lies outside the picture.
bool source_inside(const Geometry& g, int x, int y, Vec v) {
    const int sx = x + v.dx, sy = y + v.dy;
    return sx >= 0 && sx + g.size <= g.width && sy >= 0 && sy + image_rows(g, y) <= g.height &&
           sy + g.size <= g.rows * g.size;
}

struct Ctx {
    const Geometry& g;
    const uint8_t* ref;     // the reference frame buffer (shifted or not)
    const uint8_t* target;  // the frame to code, as a frame buffer
};

bool move_matches(const Ctx& c, int x, int y, Vec v) {
    const int off = y * ROW + x;
    return source_inside(c.g, x, y, v) &&
           cell_matches(c.ref + off + v.dx + ROW * v.dy, c.target + off, c.g.size, image_rows(c.g, y));
}

void count_colours(const Ctx& c, int x, int y, CellFind& f) {
    const uint8_t* p = c.target + y * ROW + x;
    const int rows = image_rows(c.g, y);
    f.c0 = p[0];
    f.colours = 1;
    for (int r = 0; r < rows && f.colours < 3; r++) {
        for (int k = 0; k < c.g.size; k++) {
            const uint8_t v = p[r * ROW + k];
            if (v == f.c0 || (f.colours == 2 && v == f.c1)) continue;
            if (f.colours == 1) f.c1 = v;
            f.colours++;
            if (f.colours == 3) break;
        }
    }
}

// The exact codings of one cell. Copies are searched tier by tier, cheapest first, and
// only as far as a cheaper tier has found nothing.
CellFind find_cell(const Ctx& c, int x, int y, const std::vector<Vec>& far) {
    CellFind f;
    const int off = y * ROW + x;
    f.same = cell_matches(c.ref + off, c.target + off, c.g.size, image_rows(c.g, y));
    count_colours(c, x, y, f);
    if (f.same) return f;
    const MoveLists& near = near_moves();
    auto search = [&](int tier, const std::vector<Vec>& list) {
        for (const Vec v : list) {
            if (move_matches(c, x, y, v)) {
                f.found[tier] = true;
                f.move[tier] = v;
                return;
            }
        }
    };
    search(TIER_X, near.tier[TIER_X]);
    search(TIER_Y, near.tier[TIER_Y]);
    search(TIER_A, near.tier[TIER_A]);
    if (!f.found[TIER_X] && !f.found[TIER_Y] && !f.found[TIER_A]) search(TIER_B, near.tier[TIER_B]);
    if (!f.found[TIER_X] && !f.found[TIER_Y] && !f.found[TIER_A] && !f.found[TIER_B]) {
        for (const Vec v : far) {
            if (tier_of(v) == TIER_C && move_matches(c, x, y, v)) {
                f.found[TIER_C] = true;
                f.move[TIER_C] = v;
                break;
            }
        }
    }
    return f;
}

bool has_move(const CellFind& f) {
    return std::any_of(std::begin(f.found), std::end(f.found), [](bool b) { return b; });
}

int move_bits(int tier) {
    switch (tier) {
    case TIER_X: return HVEC_BITS + 1;
    case TIER_Y: return VVEC_BITS + 1;
    case TIER_A: return 2 * VEC_BITS[0];
    case TIER_B: return 2 * VEC_BITS[1];
    default: return 2 * VEC_BITS[2];
    }
}

// A cell of three colours or more that no copy gives: the coding with the fewest wrong
// pixels among the same place, a fill, two colours and the candidate copies.
Choice nearest_coding(const Ctx& c, int x, int y, const std::vector<Vec>& candidates, const Code& code) {
    const int off = y * ROW + x, rows = image_rows(c.g, y), size = c.g.size;
    const uint8_t* want = c.target + off;
    // The two commonest colours.
    int count[256] = {};
    for (int r = 0; r < rows; r++) {
        for (int k = 0; k < size; k++) count[want[r * ROW + k]]++;
    }
    int first = 0, second = -1;
    for (int v = 1; v < 256; v++) {
        if (count[v] > count[first]) {
            second = first;
            first = v;
        } else if (count[v] > 0 && (second < 0 || count[v] > count[second])) {
            second = v;
        }
    }
    if (second < 0) second = first;
    const int pixels = rows * size;
    Choice best;
    best.symbol = CELL_SAME;
    long best_cost = code.length[CELL_SAME] + WRONG_PIXEL_BITS * wrong_pixels(c.ref + off, want, size, rows);
    auto consider = [&](const Choice& choice, long cost) {
        if (cost < best_cost) {
            best = choice;
            best_cost = cost;
        }
    };
    consider({CELL_FILL, {0, 0}, static_cast<uint8_t>(first), 0},
             code.length[CELL_FILL] + 8 + WRONG_PIXEL_BITS * (pixels - count[first]));
    consider({CELL_PATTERN, {0, 0}, static_cast<uint8_t>(first), static_cast<uint8_t>(second)},
             code.length[CELL_PATTERN] + 16 + size * size + WRONG_PIXEL_BITS * (pixels - count[first] - count[second]));
    auto consider_move = [&](Vec v) {
        const int tier = tier_of(v);
        if (tier < 0 || !source_inside(c.g, x, y, v)) return;
        const int wrong = wrong_pixels(c.ref + off + v.dx + ROW * v.dy, want, size, rows,
                                       static_cast<int>(best_cost / WRONG_PIXEL_BITS) + 1);
        consider({static_cast<uint8_t>(TIER_SYMBOL[tier]), v, 0, 0}, code.length[TIER_SYMBOL[tier]] + move_bits(tier) + WRONG_PIXEL_BITS * wrong);
    };
    for (const Vec v : candidates) consider_move(v);
    for (const std::vector<Vec>& tier : near_moves().tier) {
        for (const Vec v : tier) consider_move(v);
    }
    return best;
}


// The cheapest exact coding under the given code lengths.
Choice cheapest(const CellFind& f, const Code& code, int size) {
    if (!f.exact) return f.nearest;
    Choice best;
    int best_bits = 1 << 30;
    auto consider = [&](const Choice& choice, int bits) {
        if (bits < best_bits) {
            best = choice;
            best_bits = bits;
        }
    };
    if (f.same) consider({CELL_SAME, {0, 0}, 0, 0}, code.length[CELL_SAME]);
    if (f.colours == 1) consider({CELL_FILL, {0, 0}, f.c0, 0}, code.length[CELL_FILL] + 8);
    if (f.colours == 2) consider({CELL_PATTERN, {0, 0}, f.c0, f.c1}, code.length[CELL_PATTERN] + 16 + size * size);
    for (int t = 0; t < TIERS; t++) {
        if (f.found[t]) consider({static_cast<uint8_t>(TIER_SYMBOL[t]), f.move[t], 0, 0}, code.length[TIER_SYMBOL[t]] + move_bits(t));
    }
    return best;
}

// --- One delta frame

// What the encoder carries from frame to frame.
struct State {
    Code code;                  // the last frame's code lengths, a first guess for the next
    Vec last_shift{0, 0};
    std::vector<Vec> cell_move;  // each cell's copy in the last frame, or {0, 0}
    std::vector<Vec> popular;    // copies found far away in the last frame
};

// The whole-frame shift that makes the most sampled pixels equal to the previous frame,
// when it makes clearly more of them equal than no shift.
int shift_score(const Geometry& g, const uint8_t* prev, const uint8_t* target, Vec s) {
    int score = 0;
    for (int y = 1; y < g.height; y += 4) {
        for (int x = (y * 3) & 7; x < g.width; x += 8) {
            int fx = x - s.dx, fy = y - s.dy;
            if (fx < 0 || fx >= g.width || fy < 0 || fy >= g.height) fx = x, fy = y;  // the unshifted margin
            score += target[y * ROW + x] == prev[fy * ROW + fx];
        }
    }
    return score;
}

Vec choose_shift(const Geometry& g, const uint8_t* prev, const uint8_t* target, Vec last) {
    std::vector<Vec> candidates;
    for (int sy = -NEAR; sy <= NEAR; sy++) {
        for (int sx = -NEAR; sx <= NEAR; sx++) candidates.push_back({sx, sy});
    }
    for (int d = NEAR + 1; d <= FAR; d++) {
        for (const int v : {d, -d}) {
            candidates.push_back({v, 0});
            candidates.push_back({0, v});
        }
    }
    for (int dy = -1; dy <= 1; dy++) {
        for (int dx = -1; dx <= 1; dx++) candidates.push_back({last.dx + dx, last.dy + dy});
    }
    const int unshifted = shift_score(g, prev, target, {0, 0});
    int samples = 0;
    for (int y = 1; y < g.height; y += 4) samples += (g.width - ((y * 3) & 7) + 7) / 8;
    Vec best{0, 0};
    int best_score = unshifted + std::max(8, samples / 50);
    for (const Vec s : candidates) {
        if (s == Vec{0, 0} || std::abs(s.dx) > 127 || std::abs(s.dy) > 127) continue;
        const int score = shift_score(g, prev, target, s);
        if (score > best_score) {
            best = s;
            best_score = score;
        }
    }
    return best;
}

void write_header(BitWriter& out, const Geometry& g, Vec shift, const Code& code) {
    const bool shifted = shift.dx != 0 || shift.dy != 0;
    out.put(shifted ? 5 : 1, 8);  // frame type; the bit of value 4 announces the shift
    out.put(0, 4);
    out.put(0, 13);
    out.put(static_cast<uint32_t>(g.log2), 3);
    out.put(0, 3);
    if (shifted) {
        out.put(static_cast<uint8_t>(shift.dy), 8);
        out.put(static_cast<uint8_t>(shift.dx), 8);
    }
    out.put(0, 8);
    for (const int bits : VEC_BITS) out.put(static_cast<uint32_t>(bits), 4);
    out.put(HVEC_BITS, 4);
    out.put(VVEC_BITS, 4);
    out.put(static_cast<uint32_t>(code.num_codes), 4);
    for (int s = 0; s < code.num_codes; s++) out.put(static_cast<uint32_t>(code.length[s]), 4);
}

void write_cell(CellWriter& w, const Ctx& c, int x, int y, const Choice& choice, const Code& code) {
    w.symbol(code.code[choice.symbol], code.length[choice.symbol]);
    switch (choice.symbol) {
    case CELL_MOVE_A:
    case CELL_MOVE_B:
    case CELL_MOVE_C: {
        const int bits = VEC_BITS[choice.symbol];
        w.field(displacement_field(choice.move.dx, bits), bits);
        w.field(displacement_field(choice.move.dy, bits), bits);
        break;
    }
    case CELL_MOVE_X: w.field(displacement_field(choice.move.dx, HVEC_BITS + 1), HVEC_BITS + 1); break;
    case CELL_MOVE_Y: w.field(displacement_field(choice.move.dy, VVEC_BITS + 1), VVEC_BITS + 1); break;
    case CELL_FILL: w.byte(choice.c0); break;
    case CELL_PATTERN: {
        w.byte(choice.c0);
        w.byte(choice.c1);
        // Bit i of the cell (rows upwards, left to right) is bit i % 8 of byte i / 8.
        const uint8_t* p = c.target + y * ROW + x;
        const int rows = image_rows(c.g, y), size = c.g.size;
        uint8_t byte = 0;
        for (int i = 0; i < size * size; i++) {
            const int r = i / size, k = i % size;
            if (r < rows && p[r * ROW + k] == choice.c1 && choice.c1 != choice.c0) byte |= static_cast<uint8_t>(1 << (i % 8));
            if (i % 8 == 7) {
                w.byte(byte);
                byte = 0;
            }
        }
        break;
    }
    default: break;  // CELL_SAME has no fields
    }
}

// Copies found far away: an exhaustive search around a few of the cells that found no
// near copy; the displacements found most often are then tried on every such cell.
std::vector<Vec> far_moves(const Ctx& c, const std::vector<int>& lonely, const std::vector<Vec>& last_popular) {
    std::vector<std::pair<int, Vec>> found;  // count, displacement
    auto note = [&](Vec v) {
        for (auto& [n, w] : found) {
            if (w == v) {
                n++;
                return;
            }
        }
        found.push_back({1, v});
    };
    // The far displacements nearest first; each sample notes the first that fits it.
    static const std::vector<Vec> ring = [] {
        std::vector<Vec> r;
        for (int dy = -FAR; dy <= FAR; dy++) {
            for (int dx = -FAR; dx <= FAR; dx++) {
                if (tier_of({dx, dy}) == TIER_C) r.push_back({dx, dy});
            }
        }
        std::stable_sort(r.begin(), r.end(), [](Vec p, Vec q) {
            return std::max(std::abs(p.dx), std::abs(p.dy)) < std::max(std::abs(q.dx), std::abs(q.dy));
        });
        return r;
    }();
    const size_t step = std::max<size_t>(1, lonely.size() / FAR_SAMPLES);
    for (size_t i = 0; i < lonely.size(); i += step) {
        const int x = lonely[i] % c.g.columns * c.g.size, y = lonely[i] / c.g.columns * c.g.size;
        for (const Vec v : ring) {
            if (move_matches(c, x, y, v)) {
                note(v);
                break;
            }
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Vec> popular;
    for (const auto& [n, v] : found) {
        if (popular.size() < POPULAR_MOVES) popular.push_back(v);
    }
    for (const Vec v : last_popular) {
        if (std::find(popular.begin(), popular.end(), v) == popular.end()) popular.push_back(v);
    }
    return popular;
}

// Cells of a frame: what each can be, then the cheapest under a code fitted to the
// choices (twice: the choices depend on the code lengths).
std::vector<Choice> choose_cells(State& st, const Ctx& c) {
    const Geometry& g = c.g;
    const int cells = g.columns * g.rows;
    std::vector<CellFind> finds(static_cast<size_t>(cells));
    std::vector<Vec> chosen(static_cast<size_t>(cells), Vec{0, 0});
    std::vector<Vec> far;
    auto candidates = [&](int n, const std::vector<Vec>& extra) {
        far.clear();
        auto add = [&](Vec v) {
            if (v != Vec{0, 0} && std::find(far.begin(), far.end(), v) == far.end()) far.push_back(v);
        };
        if (n % g.columns > 0) add(chosen[static_cast<size_t>(n - 1)]);
        if (n >= g.columns) add(chosen[static_cast<size_t>(n - g.columns)]);
        if (static_cast<size_t>(n) < st.cell_move.size()) add(st.cell_move[static_cast<size_t>(n)]);
        for (const Vec v : extra) add(v);
    };
    auto best_move = [](const CellFind& f) {
        for (int t = 0; t < TIERS; t++) {
            if (f.found[t]) return f.move[t];
        }
        return Vec{0, 0};
    };
    std::vector<int> lonely;  // cells of two colours or more without any copy
    for (int n = 0; n < cells; n++) {
        const int x = n % g.columns * g.size, y = n / g.columns * g.size;
        candidates(n, st.popular);
        finds[static_cast<size_t>(n)] = find_cell(c, x, y, far);
        const CellFind& f = finds[static_cast<size_t>(n)];
        chosen[static_cast<size_t>(n)] = best_move(f);
        if (!f.same && !has_move(f) && f.colours >= 2) lonely.push_back(n);
    }
    if (!lonely.empty()) {
        st.popular = far_moves(c, lonely, st.popular);
        for (const int n : lonely) {
            CellFind& f = finds[static_cast<size_t>(n)];
            const int x = n % g.columns * g.size, y = n / g.columns * g.size;
            for (const Vec v : st.popular) {
                const int tier = tier_of(v);
                if (tier >= 0 && move_matches(c, x, y, v)) {
                    f.found[tier] = true;
                    f.move[tier] = v;
                    chosen[static_cast<size_t>(n)] = v;
                    break;
                }
            }
        }
    }
    for (int n = 0; n < cells; n++) {
        CellFind& f = finds[static_cast<size_t>(n)];
        if (f.same || has_move(f) || f.colours <= 2) continue;
        const int x = n % g.columns * g.size, y = n / g.columns * g.size;
        candidates(n, st.popular);
        f.exact = false;
        f.nearest = nearest_coding(c, x, y, far, st.code);
        chosen[static_cast<size_t>(n)] = f.nearest.move;
    }

    std::vector<Choice> choice(static_cast<size_t>(cells));
    Code code = st.code;
    for (int round = 0; round < 2; round++) {
        long count[NUM_TYPES] = {};
        for (int n = 0; n < cells; n++) {
            choice[static_cast<size_t>(n)] = cheapest(finds[static_cast<size_t>(n)], code, g.size);
            count[choice[static_cast<size_t>(n)].symbol]++;
        }
        code = code_for(count);
    }
    st.code = code;
    for (int n = 0; n < cells; n++) st.cell_move[static_cast<size_t>(n)] = choice[static_cast<size_t>(n)].move;
    return choice;
}

// A skip of pixel pairs in a blob record: 255 and more bytes when it is long.
void put_skip(Bytes& out, long skip) {
    if (skip < 255) {
        out.push_back(static_cast<uint8_t>(skip));
        return;
    }
    out.push_back(255);
    skip -= 255;
    for (; skip >= 255; skip -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(skip));
}

// Blobs where a 2 x 2 block of the picture is one colour and two or more of its pixels
// are wrong: two bytes instead of an error-pixel entry per pixel.
Bytes blob_record(const Geometry& g, const uint8_t* frame, const uint8_t* target, long& painted) {
    Bytes runs;
    const int pairs = g.width / 2;
    long last = -1;  // index of the last block painted
    for (int k = 0; k < g.height / 2; k++) {
        for (int j = 0; j < pairs; j++) {
            const int at = 2 * k * ROW + 2 * j;
            const int spots[4] = {at, at + 1, at + ROW, at + ROW + 1};
            const uint8_t v = target[at];
            int wrong = 0;
            bool uniform = true;
            for (const int s : spots) {
                uniform = uniform && target[s] == v;
                wrong += frame[s] != target[s];
            }
            if (!uniform || wrong < 2) continue;
            const long index = static_cast<long>(k) * pairs + j;
            put_skip(runs, index - last - 1);
            runs.push_back(v);
            last = index;
            painted += 4;
        }
    }
    if (runs.empty()) return {};
    Bytes record{TAG_BLOB, 0};
    put16(record, static_cast<uint32_t>(4 + runs.size()));
    record.insert(record.end(), runs.begin(), runs.end());
    return record;
}

// Error pixels for every pixel still wrong, positions counted over the picture's rows.
Bytes errpix_record(const Geometry& g, const uint8_t* frame, const uint8_t* target, long& set) {
    Bytes entries;
    long next = 0;  // the position after the last pixel set
    for (int y = 0; y < g.height; y++) {
        for (int x = 0; x < g.width; x++) {
            const int at = y * ROW + x;
            if (frame[at] == target[at]) continue;
            long skip = static_cast<long>(y) * g.width + x - next;
            while (skip >= 240) {
                const long units = std::min<long>(skip / 240, 16);
                entries.push_back(static_cast<uint8_t>(239 + units));
                skip -= units * 240;
            }
            entries.push_back(static_cast<uint8_t>(skip));
            entries.push_back(target[at]);
            next = static_cast<long>(y) * g.width + x + 1;
            set++;
        }
    }
    if (entries.empty()) return {};
    Bytes record{TAG_ERRPIX};
    put16(record, static_cast<uint32_t>(2 + entries.size()));
    record.insert(record.end(), entries.begin(), entries.end());
    return record;
}

bool same_picture(const Geometry& g, const uint8_t* a, const uint8_t* b) {
    for (int y = 0; y < g.height; y++) {
        if (std::memcmp(a + y * ROW, b + y * ROW, static_cast<size_t>(g.width)) != 0) return false;
    }
    return true;
}

// Codes target against prev; next receives the frame as the decoder makes it. Fails
// only on a fault of the encoder itself (the frame would not decode back).
bool delta_record(State& st, const Geometry& g, const Buffer& prev, const Buffer& target, Buffer& next,
                  Buffer& work, Bytes& record, Stats& stats) {
    const Vec shift = choose_shift(g, prev.data(), target.data(), st.last_shift);
    st.last_shift = shift;
    const uint8_t* ref = prev.data();
    if (shift != Vec{0, 0}) {
        ShiftDIB(&g.info, prev.data(), work.data(), static_cast<int16_t>(shift.dx), static_cast<int16_t>(shift.dy));
        ref = work.data();
        stats.shifted_frames++;
    }
    const Ctx c{g, ref, target.data()};
    const std::vector<Choice> choice = choose_cells(st, c);

    BitWriter header;
    write_header(header, g, shift, st.code);
    CellWriter cells;
    for (int n = 0; n < g.columns * g.rows; n++) {
        const Choice& ch = choice[static_cast<size_t>(n)];
        write_cell(cells, c, n % g.columns * g.size, n / g.columns * g.size, ch, st.code);
        stats.cells[ch.symbol]++;
    }
    record = header.bytes;
    const Bytes body = cells.finish();
    record.insert(record.end(), body.begin(), body.end());

    // The cells as the decoder makes them, then what they leave wrong.
    if (!Decode(&g.info, prev.data(), next.data(), record.data(), static_cast<uint32_t>(record.size()), work.data()) ||
        input_byte_ptr != record.data() + record.size()) {
        return false;
    }
    const Bytes blobs = blob_record(g, next.data(), target.data(), stats.blob_pixels);
    if (record.size() + blobs.size() > RECORD_LIMIT) {
        record.resize(RECORD_LIMIT + 1);  // too long for any record: a key frame instead
        return true;
    }
    if (!blobs.empty()) PlotBlobonDIB(&g.info, blobs.data(), next.data(), static_cast<uint32_t>(blobs.size()));
    const Bytes errpix = errpix_record(g, next.data(), target.data(), stats.error_pixels);
    if (record.size() + blobs.size() + errpix.size() > RECORD_LIMIT) {
        record.resize(RECORD_LIMIT + 1);
        return true;
    }
    if (!errpix.empty()) PlotErrPixonDIB8(errpix.data() + 1, &g.info, next.data(), static_cast<uint32_t>(errpix.size() - 1));
    record.insert(record.end(), blobs.begin(), blobs.end());
    record.insert(record.end(), errpix.begin(), errpix.end());
    return same_picture(g, next.data(), target.data());
}

// --- Key frames

// RLE8 bits: runs of one colour, literal strings, an end-of-line escape after each row.
Bytes rle8_bits(const Geometry& g, const uint8_t* frame) {
    Bytes out;
    for (int y = 0; y < g.height; y++) {
        const uint8_t* p = frame + y * ROW;
        int i = 0;
        while (i < g.width) {
            int run = 1;
            while (i + run < g.width && run < 255 && p[i + run] == p[i]) run++;
            if (run >= 2) {
                out.push_back(static_cast<uint8_t>(run));
                out.push_back(p[i]);
                i += run;
                continue;
            }
            int j = i;  // a literal string up to the next run of three
            while (j < g.width && j - i < 255 && !(j + 2 < g.width && p[j] == p[j + 1] && p[j] == p[j + 2])) j++;
            const int n = std::max(j - i, 1);
            if (n < 3) {
                for (int k = 0; k < n; k++) {
                    out.push_back(1);
                    out.push_back(p[i + k]);
                }
            } else {
                out.push_back(0);
                out.push_back(static_cast<uint8_t>(n));
                out.insert(out.end(), p + i, p + i + n);
                if (n % 2) out.push_back(0);
            }
            i += n;
        }
        out.push_back(0);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(1);
    return out;
}

Bytes raw_bits(const Geometry& g, const uint8_t* frame) {
    const int stride = (g.width + 3) & ~3;
    Bytes out(static_cast<size_t>(stride) * g.height, 0);
    for (int y = 0; y < g.height; y++) std::memcpy(&out[static_cast<size_t>(y) * stride], frame + y * ROW, static_cast<size_t>(g.width));
    return out;
}

// The key frame record: info header, the colour table, the smaller of raw and RLE8 bits.
Bytes key_record(const Geometry& g, const std::array<Rgb, 256>& shown, const uint8_t* frame) {
    Bytes bits = raw_bits(g, frame);
    uint32_t compression = 0;
    Bytes packed = rle8_bits(g, frame);
    if (packed.size() < bits.size()) {
        bits = std::move(packed);
        compression = 1;
    }
    Bytes r;
    put32(r, BITMAPINFOHEADER_BYTES);
    put32(r, static_cast<uint32_t>(g.width));
    put32(r, static_cast<uint32_t>(g.height));
    put16(r, 1);  // planes
    put16(r, 8);  // bits per pixel
    put32(r, compression);
    put32(r, static_cast<uint32_t>(bits.size()));
    put32(r, 0);
    put32(r, 0);
    put32(r, 256);  // colours used
    put32(r, 0);
    for (const Rgb& c : shown) r.insert(r.end(), {c[2], c[1], c[0], 0});
    r.insert(r.end(), bits.begin(), bits.end());
    return r;
}

// The key frame as the reader puts it over the previous frame.
void show_key(const Geometry& g, const Bytes& record, Buffer& frame) {
    const uint8_t* bits = record.data() + BITMAPINFOHEADER_BYTES + 1024;
    const uint32_t length = static_cast<uint32_t>(record.size() - BITMAPINFOHEADER_BYTES - 1024);
    BITMAPINFOHEADER info = g.info;
    if (record[16] == 0) {
        CopyDIB(bits, frame.data(), g.width, g.height, length);
    } else {
        info.biCompression = 1;
        RLE8ExpandDIB(&info, bits, frame.data(), length);
    }
}

// --- The file

struct Record {
    Bytes bytes;
    bool key;
};

Bytes assemble(const Bytes& first_key, const std::vector<Record>& later) {
    const size_t n = later.size() + 1;
    size_t keys = 1;
    for (const Record& r : later) keys += r.key;
    Bytes file;
    put16(file, static_cast<uint32_t>(2 * n + 4 * keys + 6));
    put16(file, 0);  // frame 1: the key frame that follows the header block
    for (const Record& r : later) put16(file, r.key ? 0 : static_cast<uint32_t>(r.bytes.size()));
    put32(file, static_cast<uint32_t>(first_key.size()));
    for (const Record& r : later) {
        if (r.key) put32(file, static_cast<uint32_t>(r.bytes.size()));
    }
    put16(file, 0);  // reserved
    put16(file, 0);
    file.insert(file.end(), first_key.begin(), first_key.end());
    for (const Record& r : later) file.insert(file.end(), r.bytes.begin(), r.bytes.end());
    return file;
}

// The whole file through the reader and decoder, as vidorn plays it.
bool plays_back(const Bytes& file, const Geometry& g, const std::vector<Buffer>& targets) {
    bool ok = InitMemDecompressor(file.data(), static_cast<uint32_t>(file.size())) == 1;
    for (size_t f = 0; ok && f < targets.size(); f++) {
        if (f > 0) ok = DecompressFrame() == 1 && ErrorCodeX == DEPACK_OK;
        ok = ok && same_picture(g, ActiveBuffer, targets[f].data());
    }
    ok = ok && DecompressFrame() == 0;
    CleanUpDecompressor();
    return ok;
}

std::string frame_error(size_t frame, const std::string& text) {
    return "frame " + std::to_string(frame) + ": " + text;
}

Geometry geometry(int width, int height, int log2) {
    Geometry g{};
    g.width = width;
    g.height = height;
    g.log2 = log2;
    g.size = 1 << log2;
    g.columns = width / g.size;
    g.rows = (height + g.size - 1) / g.size;
    g.info = BITMAPINFOHEADER{static_cast<uint32_t>(BITMAPINFOHEADER_BYTES), width, height, 1, 8, 0, 0, 0, 0, 256, 0};
    return g;
}

// Why an animation cannot be a PVS file as asked, or "".
std::string refusal(const Animation& a, const Settings& s) {
    const int size = 1 << s.cell_log2;
    if (s.cell_log2 != 2 && s.cell_log2 != 3) return "cells are 4 x 4 or 8 x 8";
    if (a.frames.empty()) return "no frames";
    if (a.frames.size() > MAX_FRAMES) {
        return std::to_string(a.frames.size()) + " frames: a PVS file holds at most " + std::to_string(MAX_FRAMES);
    }
    if (a.width < 1 || a.width > MAX_WIDTH || a.height < 1 || a.height > MAX_HEIGHT) {
        return "frames of " + std::to_string(a.width) + " x " + std::to_string(a.height) + ": a PVS frame is at most 320 x 200";
    }
    if (a.width % size != 0) {
        return "frames " + std::to_string(a.width) + " pixels wide: the width of a PVS frame is a multiple of the cell size (" +
               std::to_string(size) + ")" + (size == 8 && a.width % 4 == 0 ? "; 4 x 4 cells would do" : "");
    }
    if (s.max_record < RECORD_MIN_LIMIT || s.max_record > RECORD_LIMIT) {
        return "the record limit is " + std::to_string(RECORD_MIN_LIMIT) + " to " + std::to_string(RECORD_LIMIT) + " bytes";
    }
    return "";
}

}  // namespace

uint8_t dac_level(uint8_t component) { return static_cast<uint8_t>((component * 63 + 127) / 255); }
uint8_t shown_level(uint8_t dac) { return static_cast<uint8_t>((dac << 2) | (dac >> 4)); }

Result encode(const Animation& a, const Settings& s) {
    Result result;
    result.error = refusal(a, s);
    if (!result.error.empty()) return result;
    const Geometry g = geometry(a.width, a.height, s.cell_log2);
    // The other cell size, for frames too long in the chosen one: two-colour detail costs
    // fewer bytes in 8 x 8 cells, many colours in 4 x 4.
    const Geometry other = geometry(a.width, a.height, 5 - s.cell_log2);
    const bool other_fits = g.width % other.size == 0;

    std::array<Rgb, 256> shown{};
    for (int i = 1; i < 256; i++) {
        for (int k = 0; k < 3; k++) shown[i][k] = shown_level(dac_level(a.palette[i][k]));
    }

    // Every frame as a frame buffer: rows upwards from the bottom of the picture.
    std::vector<Buffer> targets;
    for (size_t f = 0; f < a.frames.size(); f++) {
        if (a.frames[f].size() != static_cast<size_t>(g.width) * g.height) {
            result.error = frame_error(f + 1, "its size differs from the first frame's");
            return result;
        }
        Buffer b(FRAME_BUFFER_BYTES, 0);
        for (int y = 0; y < g.height; y++) {
            std::memcpy(&b[static_cast<size_t>(y) * ROW], &a.frames[f][static_cast<size_t>(g.height - 1 - y) * g.width],
                        static_cast<size_t>(g.width));
        }
        targets.push_back(std::move(b));
    }

    Buffer prev(FRAME_BUFFER_BYTES, 0), next(FRAME_BUFFER_BYTES, 0), work(FRAME_BUFFER_BYTES, 0);
    const Bytes first_key = key_record(g, shown, targets[0].data());
    show_key(g, first_key, prev);
    result.stats.key_frames = 1;
    State st, st_other;
    st.cell_move.assign(static_cast<size_t>(g.columns * g.rows), Vec{0, 0});
    st_other.cell_move.assign(static_cast<size_t>(other.columns * other.rows), Vec{0, 0});
    std::vector<Record> later;
    size_t header_bytes = 2 * 1 + 4 * 1 + 6;  // 2 N + 4 K + 6, so far with N = K = 1
    for (size_t f = 1; f < targets.size(); f++) {
        header_bytes += 2;
        Bytes record;
        const Stats before = result.stats;  // a frame that becomes a key frame counts no cells
        if (!delta_record(st, g, prev, targets[f], next, work, record, result.stats)) {
            result.error = frame_error(f + 1, "internal error: the coded frame does not decode back");
            return result;
        }
        if (record.size() > s.max_record && other_fits) {
            Stats other_stats = before;
            Bytes shorter;
            if (!delta_record(st_other, other, prev, targets[f], next, work, shorter, other_stats)) {
                result.error = frame_error(f + 1, "internal error: the coded frame does not decode back");
                return result;
            }
            if (shorter.size() < record.size()) {
                record = std::move(shorter);
                result.stats = other_stats;
            }
        }
        if (record.size() > s.max_record) {
            // Too long for a delta record: the frame becomes a key frame where it can.
            const std::string why = "its delta record needs " + std::to_string(record.size()) + " bytes, more than the limit of " +
                                    std::to_string(s.max_record);
            if (f + 1 == targets.size()) {
                result.error = frame_error(f + 1, why + ", and the last frame cannot be a key frame");
                return result;
            }
            if (result.stats.key_frames == MAX_KEYS) {
                result.error = frame_error(f + 1, why + ", and the file already has the most key frames (" + std::to_string(MAX_KEYS) + ")");
                return result;
            }
            header_bytes += 4;
            if (header_bytes + 2 * (targets.size() - 1 - f) > HEADER_MAX_BYTES) {
                result.error = frame_error(f + 1, why + ", and a key frame would make the header block too long");
                return result;
            }
            result.stats = before;
            record = key_record(g, shown, targets[f].data());
            next = prev;
            show_key(g, record, next);
            later.push_back({std::move(record), true});
            result.stats.key_frames++;
            std::fill(st.cell_move.begin(), st.cell_move.end(), Vec{0, 0});
            std::fill(st_other.cell_move.begin(), st_other.cell_move.end(), Vec{0, 0});
        } else {
            later.push_back({std::move(record), false});
        }
        std::swap(prev, next);
    }
    result.file = assemble(first_key, later);
    if (!plays_back(result.file, g, targets)) {
        result.error = "internal error: the file does not play back as its frames";
        result.file.clear();
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace pvsenc
