#include "records/salvage.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/opcodes.h"
#include "records/codec.h"
#include "records/vertex.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/progress.h"

namespace modeldb {

namespace {

// A Pop Level header written little-endian, which the loader turns around.
constexpr uint16_t OPCODE_POP_LEVEL_SWAPPED = 0x0B00;
constexpr uint16_t PLACEMENT = NODEINFO_PUSH | NODEINFO_POP | NODEINFO_ANCILLARY;

inline uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline int32_t be32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Zero fill and two patterns that some writers leave behind after the last record: the
// loader takes them for the end of the records at the outermost level, and warns inside one.
bool is_suspect(uint16_t opcode) { return opcode == 0 || opcode == 0xA000 || opcode == 0x3230; }

// The record types a walk registers once and refuses a second of, with a message.
int registration_of(uint16_t opcode) {
    switch (opcode) {
        case OPCODE_HEADER: return 1;
        case OPCODE_COLOR_PALETTE: return 2;
        case OPCODE_MATERIAL_PALETTE: return 4;
        default: return 0;
    }
}

// What the check of one record found.
struct verdict {
    int stop = SALVAGE_END;  // SALVAGE_END: sound
    uint64_t taken = 0;      // the bytes it takes when sound
    uint16_t opcode = 0, length = 0;
    uint16_t flags = 0;           // its placement flags, as the loader applies them
    bool palette_failed = false;  // a Vertex Palette with its 8 bytes whose load fails
};

// Where the records stand in the output: the loader's level and its list of level 0.
struct placement_state {
    uint16_t *open = nullptr;  // push opcodes of the open levels (the result's array)
    bool root = false;         // a record stands at level 0
    int registered = 0;
};

struct analysis {
    const uint8_t *d;
    uint64_t size;
    model_salvage *s;
    placement_state at;
    diag_capture messages{};  // of the record checked last
    std::vector<salvage_stretch> stretches;
    std::vector<salvage_piece> pieces;
    std::vector<uint8_t> made;

    analysis(const uint8_t *data, uint64_t size_, model_salvage *result, uint16_t *open)
        : d(data), size(size_), s(result) {
        at.open = open;
    }

    int level() const { return array_count(at.open); }

    // The loader's verdict on the record at `pos` with the output's levels, or (level -1)
    // wherever it stands: then a bogus opcode is damage at any level and placement is not
    // looked at. `registered` tells which once-only types came before.
    verdict check(uint64_t pos, int level, bool root, int registered) {
        verdict v;
        uint64_t available = size - pos;
        if (available < 4) {
            v.stop = SALVAGE_SHORT_HEADER;
            return v;
        }
        const uint8_t *h = d + pos;
        uint16_t opcode = be16(h), length = be16(h + 2);
        v.opcode = opcode;
        v.length = length;
        if (opcode == OPCODE_POP_LEVEL_SWAPPED) {
            opcode = OPCODE_POP_LEVEL;
            length = (uint16_t)(h[3] << 8 | h[2]);
        } else if (is_suspect(opcode) || (opcode == OPCODE_POP_LEVEL && level == 0)) {
            diag_error(1, "bogus node opcode 0x%04x at level %d, location %lld/%lld", opcode, level < 0 ? 1 : level,
                       (long long)pos, (long long)size);
            if (level == 0) {
                v.stop = SALVAGE_TRAILING;
                v.length = 0;
                return v;
            }
            diag_error(1, "since level != 0, can't assume trailing garbage");
            v.stop = SALVAGE_BOGUS;
            return v;
        } else if (opcode == OPCODE_CONTINUATION) {
            diag_error(1, "detected continuation (>= 15.7) - unsupported");
            v.stop = SALVAGE_BOGUS;
            return v;
        }
        if (length < 4) {
            v.stop = SALVAGE_SHORT_LENGTH;
            return v;
        }
        const nodeinfo *info = nodeinfo_find(opcode);
        node n;
        node_init(&n);
        uint64_t taken = 0;
        if (opcode == OPCODE_VERTEX_PALETTE) {
            taken = vertex_palette_decode(&n, nullptr, h, available);
            if (!taken) v.palette_failed = available >= 8;
        } else if (const record_layout *l = record_layout_find(opcode)) {
            taken = record_decode(*l, &n, nullptr, h, available);
        } else {
            taken = length <= available ? length : 0;
        }
        std::free(n.body);
        if (!taken || (messages.records && array_count(messages.records))) {
            v.stop = length > available ? SALVAGE_CUT : SALVAGE_REFUSED;
            return v;
        }
        uint16_t flags = info ? (uint16_t)(info->flags & PLACEMENT) : 0;
        if (level >= 0) {
            // As the loader places it: a push or ancillary record with nothing before it,
            // and a pop record at level 0, are plain members.
            if (level == 0 && !root) flags &= (uint16_t) ~(NODEINFO_PUSH | NODEINFO_ANCILLARY);
            if (level == 0) flags &= (uint16_t)~NODEINFO_POP;
            if (level == 0 && root && !(flags & (NODEINFO_ANCILLARY | NODEINFO_PUSH))) {
                v.stop = SALVAGE_SECOND_ROOT;
                return v;
            }
        }
        if (registration_of(opcode) & registered) {
            v.stop = SALVAGE_REGISTERED;
            return v;
        }
        v.flags = flags;
        v.taken = taken;
        return v;
    }

    // check() with the messages it posts kept aside: dropped, or posted when `post`.
    verdict quiet_check(uint64_t pos, int level, bool root, int registered, bool post) {
        diag_capture_begin(&messages);
        verdict v = check(pos, level, root, registered);
        diag_capture_end();
        if (post && messages.records)
            for (int i = 0; i < array_count(messages.records); i++) diag_capture_replay(messages.records[i]);
        diag_capture_clear(&messages);
        return v;
    }

    // ---- the output ----

    void copy(uint64_t from, uint64_t length) {
        if (!length) return;
        s->output_size += length;
        s->kept_bytes += length;
        if (!pieces.empty() && !pieces.back().made && pieces.back().from + pieces.back().length == from) {
            pieces.back().length += length;
            return;
        }
        pieces.push_back(salvage_piece{from, length, 0});
    }
    void make(const uint8_t *bytes, uint64_t length) {
        uint64_t from = made.size();
        made.insert(made.end(), bytes, bytes + length);
        s->output_size += length;
        if (!pieces.empty() && pieces.back().made && pieces.back().from + pieces.back().length == from) {
            pieces.back().length += length;
            return;
        }
        pieces.push_back(salvage_piece{from, length, 1});
    }
    void make_control(uint16_t opcode) {
        uint8_t r[4];
        put16(r, opcode);
        put16(r + 2, 4);
        make(r, 4);
    }

    // A record placed in the output: the levels and what is counted of it.
    void place(uint16_t opcode, uint16_t flags) {
        if (level() == 0) at.root = true;
        if (flags & NODEINFO_PUSH) {
            at.open = array_append(at.open, opcode);
            s->kept_counts.levels++;
        }
        if (flags & NODEINFO_POP) array_set_count(at.open, level() - 1);
        at.registered |= registration_of(opcode);
        s->kept_counts.records++;
        if (opcode == OPCODE_FACE) s->kept_counts.faces++;
    }
    void push_level(uint16_t opcode) {
        make_control(opcode);
        at.open = array_append(at.open, opcode);
        s->opened++;
    }
    void pop_level() {
        make_control(salvage_pop_for(at.open[level() - 1]));
        array_set_count(at.open, level() - 1);
        s->closed++;
    }

    // ---- resynchronisation ----

    bool starts_run(uint16_t opcode) const {
        if (opcode == OPCODE_POP_LEVEL_SWAPPED) return true;
        return !is_suspect(opcode) && opcode != OPCODE_CONTINUATION && !opcode_is_vertex(opcode) &&
               nodeinfo_find(opcode);
    }

    // Whether sound records start again at q: SALVAGE_SYNC_RECORDS of them in a row, or
    // (unless `full`) fewer that end exactly with the file, each of a known type (a type the
    // file may hold but this library does not know is kept once the records have started
    // again). The bytes the first of them takes go to *first, where they start to *starts.
    bool run_at(uint64_t q, uint64_t *first = nullptr, bool full = false, std::vector<uint64_t> *starts = nullptr) {
        if (size - q < 4 || !starts_run(be16(d + q))) return false;
        int registered = at.registered;
        if (starts) starts->clear();
        for (int k = 0; k < SALVAGE_SYNC_RECORDS; k++) {
            if (q == size) return k > 0 && !full;
            if (size - q < 4) return false;
            uint16_t opcode = be16(d + q);
            if (opcode != OPCODE_POP_LEVEL_SWAPPED && !nodeinfo_find(opcode)) return false;
            verdict v = quiet_check(q, -1, true, registered, false);
            if (v.stop != SALVAGE_END) return false;
            registered |= registration_of(v.opcode);
            if (k == 0 && first) *first = v.taken;
            if (starts) starts->push_back(q);
            q += v.taken;
        }
        return true;
    }

    // The first offset behind a damaged record at pos where sound records start again, or
    // the input's size. The damaged record's own length is not trusted: a random one lands
    // on some later record often enough to lose the records between. A run whose first
    // record holds the start of another run is taken for bytes that only look like a
    // record header: it would swallow the records of the other, which then starts again.
    uint64_t resync(uint64_t pos) {
        for (uint64_t q = pos + 1; q + 4 <= size; q++) {
            if ((q & 0xFFFF) == 0) progress_update(q);
            uint64_t first = 0;
            if (!run_at(q, &first)) continue;
            for (uint64_t inner = q + 1; inner < q + first; inner++) {
                uint64_t taken = 0;
                if (run_at(inner, &taken)) q = inner, first = taken;
            }
            return q;
        }
        return size;
    }

    // Whether only zero fill follows q, as behind the last record of some files.
    bool zeros_to_end(uint64_t q) const {
        for (; q < size; q++)
            if (d[q]) return false;
        return true;
    }

    // The levels that the sound records from q need open in front of them: every pop record
    // and every record that is neither ancillary nor a push needs a level around it (at the
    // outermost level it would be a second root). closing[k] is the first pop record that
    // closes the level k + 1 below their first record. Settled: they end the file (or reach
    // zero fill up to its end) with exactly those levels closed, as the end of a sound file.
    struct reach {
        int depth = 0;
        bool settled = false;
        std::vector<uint16_t> closing;
    };
    reach levels_needed(uint64_t q) {
        reach r;
        int depth = 0, registered = at.registered;
        while (true) {
            if (q == size) {
                r.settled = depth == -r.depth;
                break;
            }
            verdict v = quiet_check(q, -1, true, registered, false);
            if (v.stop != SALVAGE_END) {
                r.settled = v.opcode == 0 && depth == -r.depth && zeros_to_end(q);
                break;
            }
            registered |= registration_of(v.opcode);
            bool attached = v.flags & (NODEINFO_PUSH | NODEINFO_ANCILLARY);
            if (!attached && 1 - depth > r.depth) r.depth = 1 - depth;
            if (v.flags & NODEINFO_PUSH) depth++;
            if (v.flags & NODEINFO_POP) {
                depth--;
                if (-depth > (int)r.closing.size())
                    r.closing.push_back(v.opcode == OPCODE_POP_LEVEL_SWAPPED ? (uint16_t)OPCODE_POP_LEVEL : v.opcode);
            }
            q += v.taken;
        }
        return r;
    }

    // Places the levels for the sound records that start at q; the stretch notes how.
    void join(uint64_t q, salvage_stretch &st) {
        reach r = levels_needed(q);
        int open = level();
        if (r.depth > open) {
            // They need levels that the damage opened: opened again, outermost first, each
            // with the push record that matches the pop record that closes it.
            int missing = r.depth - open;
            for (int i = 1; i <= missing; i++) {
                size_t k = (size_t)(missing - i);
                push_level(k < r.closing.size() ? salvage_push_for(r.closing[k]) : (uint16_t)OPCODE_PUSH_LEVEL);
            }
            st.opened = missing;
        } else if (r.depth < open && r.settled) {
            // They end the file at a level above the damage's: the damage closed levels.
            st.closed = open - r.depth;
            for (int i = 0; i < st.closed; i++) pop_level();
        }
    }

    // ---- the vertex palette ----

    // The neutral vertex records that fill `bytes` bytes in a palette, of the kind and
    // length given (a vertex record beside them) as far as they fit.
    uint32_t fill(uint64_t bytes, uint16_t kind, uint16_t length) {
        if (!kind) kind = OPCODE_VERTEX_COLOR, length = 40;  // no vertex record beside them
        uint16_t least = vertex_kind_min_length(kind);
        uint32_t count = 0;
        while (bytes) {
            uint64_t n = length;
            uint16_t k = kind;
            if (bytes >= 2u * length)
                n = length;
            else if (bytes > 0xFFFF)
                n = bytes / 2;
            else
                n = bytes;
            if (n < least) k = OPCODE_VERTEX_COLOR_OBS;  // no fixed fields to fill
            std::vector<uint8_t> r((size_t)n, 0);
            put16(r.data(), k);
            put16(r.data() + 2, (uint16_t)n);
            // No colour of its own: the face's.
            if (k != OPCODE_VERTEX_COLOR_OBS && k != OPCODE_VERTEX_NORMAL_OBS) put16(r.data() + 6, VERTEX_NO_COLOR);
            make(r.data(), n);
            bytes -= n;
            count++;
        }
        return count;
    }

    // Why the palette record at palette offset `off` of the palette at `pos` (whose
    // records may reach `limit`) is no sound vertex record, or SALVAGE_PALETTE_WHOLE.
    int vertex_fault(uint64_t pos, uint64_t off, uint64_t limit, bool fits, uint16_t *opcode, uint16_t *length) {
        uint64_t available = size - pos;
        if (available - off < 4) return *opcode = *length = 0, SALVAGE_PALETTE_END;
        *opcode = be16(d + pos + off);
        *length = be16(d + pos + off + 2);
        uint16_t least = vertex_kind_min_length(*opcode);
        if (*length < 4) return SALVAGE_PALETTE_LENGTH;
        if (off + *length > limit) return fits ? SALVAGE_PALETTE_PAST_SIZE : SALVAGE_PALETTE_END;
        if (!least) return SALVAGE_PALETTE_NOT_VERTEX;
        if (*length < least) return SALVAGE_PALETTE_SHORT;
        return SALVAGE_PALETTE_WHOLE;
    }

    // Whether sound vertex records start again at palette offset `off`: a run of them, or
    // fewer that end exactly at the palette size.
    bool vertex_run_at(uint64_t pos, uint64_t off, uint64_t stated) {
        for (int k = 0; k < SALVAGE_SYNC_RECORDS; k++) {
            if (off == stated) return k > 0;
            uint16_t opcode, length;
            if (vertex_fault(pos, off, stated, true, &opcode, &length) != SALVAGE_PALETTE_WHOLE) return false;
            off += length;
        }
        return true;
    }

    struct palette_part {
        uint64_t from, to;  // palette offsets
        bool neutral;
        uint16_t kind, length;  // neutral: the kind and length of the neighbouring records
    };

    // Whether the palette made of `parts` with `size` as its size loads.
    bool palette_loads(uint64_t pos, const std::vector<palette_part> &parts, uint64_t size_written) {
        std::vector<uint8_t> bytes;
        bytes.reserve((size_t)size_written);
        bytes.insert(bytes.end(), d + pos, d + pos + 8);
        for (int i = 0; i < 4; i++) bytes[4 + (size_t)i] = (uint8_t)(size_written >> (24 - 8 * i));
        // Neutral parts as fill() makes them, into a scratch result.
        for (const palette_part &p : parts) {
            if (!p.neutral) {
                bytes.insert(bytes.end(), d + pos + p.from, d + pos + p.to);
                continue;
            }
            model_salvage scratch{};
            analysis a(d, size, &scratch, nullptr);
            a.fill(p.to - p.from, p.kind, p.length);
            bytes.insert(bytes.end(), a.made.begin(), a.made.end());
        }
        node n;
        node_init(&n);
        diag_capture_begin(&messages);
        uint32_t taken = vertex_palette_decode(&n, nullptr, bytes.data(), bytes.size());
        diag_capture_end();
        bool quiet = !messages.records || !array_count(messages.records);
        diag_capture_clear(&messages);
        std::free(n.body);
        return taken == bytes.size() && quiet;
    }

    // What became of a Vertex Palette that does not load.
    struct palette_result {
        uint64_t taken = 0;  // the input's bytes it takes (0: nothing of it is kept)
        bool cut = false;    // it ends at its first damaged record, with the size to match
        salvage_stretch at{};
    };

    // Whole vertex records of the palette at pos from palette offset 8 up to `end`.
    uint32_t vertices_before(uint64_t pos, uint64_t end) {
        uint32_t count = 0;
        for (uint64_t off = 8; off < end; count++) off += be16(d + pos + off + 2);
        return count;
    }

    // A Vertex Palette at pos that does not load: its sound vertex records, the damaged
    // ones replaced by neutral records where the palette's size can be kept (it fits the
    // file), else its records up to the first damaged one with the size written to match.
    // Adds the output and the stretches it mends.
    palette_result salvage_palette(uint64_t pos) {
        palette_result r;
        uint64_t available = size - pos;
        int32_t stated = be32(d + pos + 4);
        bool fits = stated > 8 && (uint64_t)stated <= available;
        uint64_t limit = fits ? (uint64_t)stated : available;
        bool keep_size = fits && !s->first_damage;
        std::vector<palette_part> parts;
        std::vector<salvage_stretch> filled;
        uint64_t off = 8;
        uint16_t kind = 0, kind_length = 0;
        uint32_t vertices = 0;
        while (off < limit) {
            uint16_t opcode, length;
            int fault = vertex_fault(pos, off, limit, fits, &opcode, &length);
            if (fault == SALVAGE_PALETTE_WHOLE) {
                if (parts.empty() || parts.back().neutral) parts.push_back(palette_part{off, off, false, 0, 0});
                parts.back().to = off + length;
                if (!kind) kind = opcode, kind_length = length;
                off += length;
                vertices++;
                continue;
            }
            salvage_stretch st{pos + off, size, SALVAGE_REFUSED, opcode, length, fault, pos, 0, 0, 0};
            if (!keep_size || limit - off < 4) {
                r.cut = true;
                r.at = st;
                break;
            }
            // A vertex record too short for its kind is one record; any other length
            // here may be damaged, and the records start again where the bytes say.
            uint64_t again = limit;
            if (fault == SALVAGE_PALETTE_SHORT && vertex_run_at(pos, off + length, limit)) again = off + length;
            for (uint64_t o = off + 4; again == limit && o < limit; o++)
                if (vertex_run_at(pos, o, limit)) again = o;
            // In its place, records of the kind before it (or after it).
            uint16_t k = kind, kl = kind_length;
            if (!k && again < limit) k = be16(d + pos + again), kl = be16(d + pos + again + 2);
            parts.push_back(palette_part{off, again, true, k, kl});
            st.end = pos + again;
            filled.push_back(st);
            off = again;
        }
        if (!r.cut && !fits) {
            // Every record is whole up to the end of the file, short of the stated size.
            r.cut = true;
            r.at = salvage_stretch{pos + off, size, SALVAGE_REFUSED, 0, 0, SALVAGE_PALETTE_END, pos, 0, 0, 0};
        }
        uint64_t size_written = r.cut ? off : limit;
        if (!palette_loads(pos, parts, size_written)) {
            // The last word is the palette load's: without neutral records, it keeps the
            // records before the first damaged one.
            if (!filled.empty()) {
                r.cut = true;
                r.at = filled[0];
                r.at.end = size;
                filled.clear();
            }
            size_written = r.cut ? r.at.start - pos : limit;
            std::vector<palette_part> before;
            for (const palette_part &p : parts)
                if (!p.neutral && p.to <= size_written) before.push_back(p);
            if (!r.cut || !palette_loads(pos, before, size_written)) return palette_result{};
            parts = before;
            vertices = vertices_before(pos, size_written);
        }

        // The palette record with the size it is written with, then its records.
        uint8_t head[8];
        std::memcpy(head, d + pos, 8);
        for (int i = 0; i < 4; i++) head[4 + i] = (uint8_t)(size_written >> (24 - 8 * i));
        if (std::memcmp(head, d + pos, 8) == 0)
            copy(pos, 8);
        else
            make(head, 8), s->kept_bytes += 8;
        size_t next = 0;
        for (const palette_part &p : parts) {
            if (!p.neutral) {
                copy(pos + p.from, p.to - p.from);
                continue;
            }
            uint32_t n = fill(p.to - p.from, p.kind, p.length);
            filled[next].neutral = n;
            stretches.push_back(filled[next++]);
            s->neutral += n;
            s->seen.vertices += n;
        }
        s->kept_counts.vertices += vertices;
        if (s->first_damage && r.cut) {
            s->palette_size = (int32_t)size_written;
            s->palette_stated = stated;
            s->palette_records = vertices;
            s->palette_stop = r.at.palette_stop;
            s->palette_opcode = r.at.opcode;
            s->palette_length = r.at.length;
        }
        r.taken = size_written;
        return r;
    }

    // Vertex records of a palette that loads whole, and its other records.
    void count_palette(uint64_t pos, uint64_t taken) {
        for (uint64_t off = 8; off + 4 <= taken;) {
            uint16_t opcode = be16(d + pos + off), length = be16(d + pos + off + 2);
            if (length < 4) break;
            if (opcode_is_vertex(opcode))
                s->kept_counts.vertices++;
            else
                s->kept_counts.records++;
            off += length;
        }
    }

    // ---- the walk ----

    // What the output was before one of the last records was kept, to take it back.
    struct snapshot {
        uint64_t at = 0, length = 0;  // the record
        size_t pieces = 0, made = 0;
        uint64_t last_piece = 0, output_size = 0, kept_bytes = 0;
        salvage_counts kept{}, seen{};
        std::vector<uint16_t> open;
        bool root = false;
        int registered = 0;
    };
    std::vector<snapshot> recent;  // the last SALVAGE_SYNC_RECORDS records kept in a row

    void remember(uint64_t pos, uint64_t length) {
        if (recent.size() == SALVAGE_SYNC_RECORDS) recent.erase(recent.begin());
        snapshot r;
        r.at = pos;
        r.length = length;
        r.pieces = pieces.size();
        r.last_piece = pieces.empty() ? 0 : pieces.back().length;
        r.made = made.size();
        r.output_size = s->output_size;
        r.kept_bytes = s->kept_bytes;
        r.kept = s->kept_counts;
        r.seen = s->seen;
        r.open.assign(at.open, at.open + level());
        r.root = at.root;
        r.registered = at.registered;
        recent.push_back(std::move(r));
    }
    void restore(const snapshot &r) {
        pieces.resize(r.pieces);
        if (!pieces.empty()) pieces.back().length = r.last_piece;
        made.resize(r.made);
        s->output_size = r.output_size;
        s->kept_bytes = r.kept_bytes;
        s->kept_counts = r.kept;
        s->seen = r.seen;
        array_set_count(at.open, 0);
        for (uint16_t opcode : r.open) at.open = array_append(at.open, opcode);
        at.root = r.root;
        at.registered = r.registered;
    }

    // Whether the sound records from q go on past `beyond` with a whole run behind it.
    bool sound_past(uint64_t q, uint64_t beyond) {
        int registered = at.registered, behind = 0;
        while (behind < SALVAGE_SYNC_RECORDS) {
            if (q >= size) return false;
            verdict v = quiet_check(q, -1, true, registered, false);
            if (v.stop != SALVAGE_END) return false;
            registered |= registration_of(v.opcode);
            if (q > beyond) {
                // Vertex records say nothing here: a palette holds nothing else.
                if (opcode_is_vertex(v.opcode)) return false;
                behind++;
            }
            q += v.taken;
        }
        return true;
    }

    // Damage at `damage` found shortly behind a record whose bytes hold the start of a
    // whole run of sound records that goes on, out of step with the records kept behind
    // that record, soundly past the damage: that record is the damage (bytes that only look
    // like a record header, its length running over the records behind it, which were read
    // out of step until they met bytes that are no record). Only a record of a type this
    // library does not know is taken for such bytes: a known type's record (a palette's
    // colours, say) may hold bytes that look like records. The earliest such record of the
    // last ones kept, or null.
    const snapshot *swallowing(uint64_t damage) {
        std::vector<uint64_t> starts;
        for (size_t i = 0; i < recent.size(); i++) {
            const snapshot &r = recent[i];
            uint16_t opcode = be16(d + r.at);
            if (r.length < 8 || opcode == OPCODE_POP_LEVEL_SWAPPED || nodeinfo_find(opcode)) continue;
            for (uint64_t x = r.at + 1; x < r.at + r.length; x++) {
                if (!run_at(x, nullptr, true, &starts) || starts.back() < r.at + r.length) continue;
                bool in_step = false;
                for (size_t j = i + 1; j < recent.size() && !in_step; j++)
                    for (uint64_t p : starts) in_step = in_step || p == recent[j].at;
                if (!in_step && sound_past(starts.back(), damage)) return &r;
            }
        }
        return nullptr;
    }

    void run() {
        uint64_t pos = 0;
        uint32_t steps = 0;
        while (pos < size) {
            if ((steps++ & 4095) == 0) progress_update(pos);
            int level_now = level();
            verdict v = quiet_check(pos, level_now, at.root, at.registered, false);
            if (v.stop == SALVAGE_END) {
                // The first record is the root: the records cannot do without it.
                if (v.opcode == OPCODE_VERTEX_PALETTE || pos == 0)
                    recent.clear();
                else
                    remember(pos, v.taken);
                copy(pos, v.taken);
                place(v.opcode == OPCODE_POP_LEVEL_SWAPPED ? (uint16_t)OPCODE_POP_LEVEL : v.opcode, v.flags);
                if (v.opcode == OPCODE_VERTEX_PALETTE) count_palette(pos, v.taken);
                pos += v.taken;
                continue;
            }
            bool at_start = pos == 0;
            const snapshot *back = s->first_damage || at_start || v.palette_failed ? nullptr : swallowing(pos);
            if (back) {
                // The damage starts at that record, which the loader takes silently.
                pos = back->at;
                v = verdict{};
                v.stop = SALVAGE_SWALLOWS;
                v.opcode = be16(d + pos);
                v.length = be16(d + pos + 2);
                restore(*back);
            } else {
                // Its messages say what is wrong with it.
                quiet_check(pos, level_now, at.root, at.registered, true);
            }
            recent.clear();
            if (v.palette_failed && !at_start) {
                palette_result r = salvage_palette(pos);
                if (r.taken) {
                    place(OPCODE_VERTEX_PALETTE, v.flags);
                    pos += r.taken;
                    if (!r.cut) continue;
                    salvage_stretch st = r.at;
                    if (s->first_damage) {
                        stretches.push_back(st);
                        break;
                    }
                    // The palette ends at its damage: the records behind it are looked at
                    // as behind any other damage.
                    verdict w = quiet_check(pos, level(), at.root, at.registered, false);
                    st.end = pos;
                    if (w.stop != SALVAGE_END && pos < size) {
                        st.end = resync(pos);
                        if (st.end < size) join(st.end, st);
                    }
                    stretches.push_back(st);
                    pos = st.end;
                    continue;
                }
            }
            // The damaged stretch begins here.
            salvage_stretch st{pos, size, v.stop, v.opcode, v.length, SALVAGE_PALETTE_WHOLE, 0, 0, 0, 0};
            if (v.length >= 4 && v.length <= size - pos && v.stop != SALVAGE_TRAILING) {
                s->seen.records++;
                if (v.opcode == OPCODE_FACE) s->seen.faces++;
            }
            if (at_start || s->first_damage) {
                stretches.push_back(st);
                break;
            }
            uint64_t again = resync(pos);
            st.end = again;
            if (again < size) join(again, st);
            stretches.push_back(st);
            pos = again;
        }
        while (level()) {
            pop_level();
        }
    }
};

}  // namespace

uint16_t salvage_pop_for(uint16_t push_opcode) {
    static constexpr uint16_t pairs[][2] = {{OPCODE_PUSH_LEVEL, OPCODE_POP_LEVEL},
                                            {OPCODE_PUSH_SUBFACE, OPCODE_POP_SUBFACE},
                                            {OPCODE_PUSH_EXTENSION, OPCODE_POP_EXTENSION},
                                            {OPCODE_PUSH_ATTRIBUTE, OPCODE_POP_ATTRIBUTE}};
    for (const auto &p : pairs)
        if (p[0] == push_opcode) return p[1];
    return OPCODE_POP_LEVEL;
}

uint16_t salvage_push_for(uint16_t pop_opcode) {
    static constexpr uint16_t pairs[][2] = {{OPCODE_POP_SUBFACE, OPCODE_PUSH_SUBFACE},
                                            {OPCODE_POP_EXTENSION, OPCODE_PUSH_EXTENSION},
                                            {OPCODE_POP_ATTRIBUTE, OPCODE_PUSH_ATTRIBUTE}};
    for (const auto &p : pairs)
        if (p[0] == pop_opcode) return p[1];
    return OPCODE_PUSH_LEVEL;
}

namespace {

// The analysis of the input's bytes, which the result takes over.
int analyse_input(uint8_t *input, uint64_t size, int first_damage, model_salvage *s) {
    *s = model_salvage{};
    s->size = size;
    s->first_damage = first_damage;
    s->input = input;
    s->open = array_create<uint16_t>(8);
    analysis a(s->input, size, s, s->open);
    if (size) a.run();
    s->open = a.at.open;
    s->stretch_count = (uint32_t)a.stretches.size();
    s->piece_count = (uint32_t)a.pieces.size();
    s->stretches = (salvage_stretch *)std::malloc(sizeof(salvage_stretch) * (a.stretches.size() + 1));
    s->pieces = (salvage_piece *)std::malloc(sizeof(salvage_piece) * (a.pieces.size() + 1));
    s->made = (uint8_t *)std::malloc(a.made.size() + 1);
    if (!s->stretches || !s->pieces || !s->made) {
        model_salvage_free(s);
        s->stop = SALVAGE_NO_MEMORY;
        return 0;
    }
    if (!a.stretches.empty())
        std::memcpy(s->stretches, a.stretches.data(), sizeof(salvage_stretch) * a.stretches.size());
    if (!a.pieces.empty()) std::memcpy(s->pieces, a.pieces.data(), sizeof(salvage_piece) * a.pieces.size());
    if (!a.made.empty()) std::memcpy(s->made, a.made.data(), a.made.size());

    // The counts of what was seen: the kept records and the whole ones dropped.
    s->seen.records += s->kept_counts.records;
    s->seen.faces += s->kept_counts.faces;
    s->seen.vertices += s->kept_counts.vertices;
    s->seen.levels += s->kept_counts.levels;
    s->kept_records = s->kept_counts.records + s->kept_counts.vertices;

    // The first damage as earlier releases told it; the open levels at the end are the
    // ones the last pops close, which the output already holds.
    s->kept = size;
    s->stop = SALVAGE_END;
    if (s->stretch_count) {
        const salvage_stretch &first = s->stretches[0];
        s->stop = first.palette_stop != SALVAGE_PALETTE_WHOLE ? SALVAGE_REFUSED : first.stop;
        s->kept = first.start;
        s->opcode = first.opcode;
        s->length = first.length;
        if (first.palette_stop != SALVAGE_PALETTE_WHOLE) {
            s->kept = first.palette_at;
            s->opcode = OPCODE_VERTEX_PALETTE;
            s->length = be16(s->input + first.palette_at + 2);
        }
        if (first.stop == SALVAGE_TRAILING) s->length = 0;
        if (first.stop == SALVAGE_SHORT_HEADER) s->opcode = s->length = 0;
    }
    return s->output_size > 0;
}

}  // namespace

int model_salvage_analyse(const uint8_t *data, uint64_t size, int first_damage, model_salvage *s) {
    uint8_t *input = (uint8_t *)std::malloc(size ? size : 1);
    if (!input) {
        *s = model_salvage{};
        s->size = size;
        s->stop = SALVAGE_NO_MEMORY;
        return 0;
    }
    if (size) std::memcpy(input, data, size);
    return analyse_input(input, size, first_damage, s);
}

int model_salvage_read(bfile *f, int first_damage, model_salvage *s) {
    uint64_t size = bfile_get_size(f);
    uint8_t *bytes = (uint8_t *)std::malloc(size ? size : 1);
    if (!bytes) {
        *s = model_salvage{};
        s->size = size;
        s->stop = SALVAGE_NO_MEMORY;
        return 0;
    }
    uint64_t done = 0;
    while (done < size) {
        uint32_t n = size - done < (1u << 20) ? (uint32_t)(size - done) : (1u << 20);
        uint32_t got = bfile_read_bytes(f, bytes + done, n);
        done += got;
        if (got != n) break;
    }
    if (done < size || bfile_get_read_error(f)) {
        std::free(bytes);
        *s = model_salvage{};
        s->size = size;
        s->stop = SALVAGE_READ_ERROR;
        s->kept = done;
        return 0;
    }
    return analyse_input(bytes, size, first_damage, s);
}

void model_salvage_free(model_salvage *s) {
    if (s->open) array_free(s->open);
    std::free(s->pieces);
    std::free(s->made);
    std::free(s->stretches);
    std::free(s->input);
    s->stretch_count = s->piece_count = 0;
    s->open = nullptr;
    s->pieces = nullptr;
    s->made = nullptr;
    s->stretches = nullptr;
    s->input = nullptr;
}

int model_salvage_write(const model_salvage *s, bfile *output) {
    uint64_t written = 0;
    for (uint32_t i = 0; i < s->piece_count; i++) {
        const salvage_piece &p = s->pieces[i];
        const uint8_t *from = (p.made ? s->made : s->input) + p.from;
        for (uint64_t done = 0; done < p.length;) {
            uint32_t n = p.length - done < (1u << 16) ? (uint32_t)(p.length - done) : (1u << 16);
            bfile_write_bytes(output, from + done, n);
            done += n;
            written += n;
            // The bytes written so far, for the progress line of a program that shows one.
            progress_update(written);
        }
    }
    return written == s->output_size;
}

}  // namespace modeldb
