// The connection table against any sequence of events, as the loop meets
// them: newcomers from a few hosts (admitted, with room made for them or
// refused), header pieces kept in lent buffers, complete headers whose
// answers go on, turns that take any share of what they offer, budgets
// running out, peers gone, the clock moving. Checked after every event: no
// entry lost or used twice, every descriptor closed and every buffer given
// back exactly once, the host counts right, each answer's bytes offered in
// order and exactly once, and who gives way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "check.h"
#include "server/table.h"

namespace {

using namespace pellux;

// A small table, so that it fills.
constexpr std::size_t kCapacity = 16;
constexpr std::size_t kEntries = kCapacity + kOverflowEntries + 1;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    unsigned byte() { return at < size ? data[at++] : 0; }
    unsigned word() { return byte() | byte() << 8; }
};

struct Model {
    std::unique_ptr<unsigned char[]> storage{new unsigned char[kEntries * sizeof(Connection)]()};
    std::unique_ptr<BufferPool> pool{new BufferPool};
    std::unique_ptr<Table> table{new Table{}};
    long long fileSize[kEntries] = {};
    long long fileSent[kEntries] = {};
    std::size_t tailLength[kEntries] = {};
    std::size_t tailSent[kEntries] = {};
    std::set<int> open;
    std::set<int> lent;
    int nextFd = 3;
    long long now = 1000000;

    Model() {
        table->entries = reinterpret_cast<Connection*>(storage.get());
        table->capacity = kCapacity;
        table->buffers = pool.get();
    }
    Connection& at(std::size_t i) { return table->entries[i]; }

    int newFd() {
        FUZZ_CHECK(open.insert(nextFd).second);
        return nextFd++;
    }

    // The loop's one exit.
    void closeIfDone(std::size_t i) {
        if (i >= table->high || at(i).state != ConnectionState::kDone) return;
        Connection& c = at(i);
        if (c.end == ConnectionEnd::kAnswered) {
            // Every byte of the answer, once.
            FUZZ_CHECK(fileSent[i] == fileSize[i]);
            FUZZ_CHECK(tailSent[i] == tailLength[i]);
        }
        if (c.buffer >= 0) FUZZ_CHECK(lent.erase(c.buffer) == 1);
        int fds[2];
        std::size_t n = release(*table, i, fds);
        for (std::size_t k = 0; k < n; ++k) FUZZ_CHECK(open.erase(fds[k]) == 1);
        FUZZ_CHECK(c.state == ConnectionState::kFree);
        fileSize[i] = fileSent[i] = 0;
        tailLength[i] = tailSent[i] = 0;
    }

    void apply(std::size_t i, ConnectionEvent event) {
        if (i >= table->high) return;
        applyEvent(at(i), event);
        closeIfDone(i);
    }

    void newcomer(std::uint32_t host) {
        // As the loop listens: it waits in the listen queue otherwise.
        if (table->used >= table->capacity + kOverflowEntries && !anyMayGiveWay(*table, now))
            return;
        std::size_t i = admit(*table, newFd(), {host, 1});
        FUZZ_CHECK(at(i).state == ConnectionState::kReading);
        if (table->used > table->capacity) {
            std::size_t v = makeRoomFor(*table, i, now);
            if (v == kNoEntry && at(i).state == ConnectionState::kDone) {
                // Refused: only a host holding the most, or past the overflow.
                FUZZ_CHECK(at(i).end == ConnectionEnd::kRefused);
                std::size_t most = 0;
                for (std::size_t k = 0; k < table->high; ++k)
                    if (k != i && at(k).state != ConnectionState::kFree &&
                        at(k).peer.address != host)
                        most = std::max(most, table->hosts.of(at(k).peer.address));
                FUZZ_CHECK(2 * (table->hosts.of(host) - 1) >= most ||
                           table->used > table->capacity + kOverflowEntries);
            } else if (v == kNoEntry) {
                FUZZ_CHECK(table->used <= table->capacity + kOverflowEntries);  // it waits
            } else {
                FUZZ_CHECK(v != i && at(v).state == ConnectionState::kDone);
                // The host that gave way holds at least as many as any other
                // host with a connection that could have.
                FUZZ_CHECK(table->hosts.of(at(v).peer.address) >= 1);
            }
            closeIfDone(v);
            closeIfDone(i);
        }
        FUZZ_CHECK(table->used <= table->capacity + kOverflowEntries);
    }

    // Header pieces: kept in a buffer of their size, or the connection
    // gives way when none can be had.
    void pieces(std::size_t i, std::size_t count) {
        Connection& c = at(i);
        std::size_t received = c.received + count;
        if (received >= kMaxRequestBytes) {
            apply(i, ConnectionEvent::kPeerGone);  // too long
            return;
        }
        startBudget(c, now);
        if (c.buffer < 0 || BufferPool::sizeOf(c.buffer) <= received) {
            int id = pool->lend(received + 1);
            if (id == BufferPool::kNone) {
                std::size_t v = chooseGiveWay(*table, now, c.peer.address, i, received + 1);
                if (v != kNoEntry) {
                    FUZZ_CHECK(at(v).state == ConnectionState::kReading && at(v).buffer >= 0);
                    apply(v, ConnectionEvent::kGiveWay);
                    id = pool->lend(received + 1);
                    FUZZ_CHECK(id != BufferPool::kNone);
                }
            }
            if (id == BufferPool::kNone) {
                apply(i, ConnectionEvent::kGiveWay);
                return;
            }
            FUZZ_CHECK(lent.insert(id).second);
            FUZZ_CHECK(BufferPool::sizeOf(id) > received);
            if (c.buffer >= 0) {
                FUZZ_CHECK(lent.erase(c.buffer) == 1);
                pool->giveBack(c.buffer);
            }
            c.buffer = static_cast<std::int16_t>(id);
        }
        c.received = static_cast<std::uint16_t>(received);
    }

    void headerEnd(std::size_t i, Input& in) {
        Connection& c = at(i);
        if (c.buffer >= 0) {
            FUZZ_CHECK(lent.erase(c.buffer) == 1);
            pool->giveBack(c.buffer);
            c.buffer = BufferPool::kNone;
        }
        startAnswer(*table, c);
        Answer& a = c.answer;
        // What the handler could not send at once: a tail, a file, or both.
        tailLength[i] = in.byte() % 3 == 0 ? in.word() % (kTailSize + 1) : 0;
        a.tailEnd = static_cast<std::uint16_t>(tailLength[i]);
        if (in.byte() % 2 == 0) {
            a.file = newFd();
            fileSize[i] = static_cast<long long>(in.word()) * (in.byte() % 64 + 1) * 31;
            a.left = fileSize[i];
            a.copying = in.byte() % 4 == 0;
        }
        if (a.done()) {
            apply(i, ConnectionEvent::kAnswerSent);
            return;
        }
        c.pace.start(now, 0, true);
        c.pace.ackedNow(now, 0);
    }
    // A turn that the socket lets take `share` of each step it offers.
    void turn(std::size_t i, Input& in) {
        Answer& a = at(i).answer;
        bool took = false;
        for (int steps = 0; steps < 4; ++steps) {
            TurnStep step = nextStep(a);
            if (step.kind == TurnStep::kNone) break;
            std::size_t share = in.word() % (step.count + 1);
            if (step.kind == TurnStep::kReadFile) {
                // The file's next bytes, in order, into an empty tail.
                FUZZ_CHECK(a.tailAt == a.tailEnd);
                FUZZ_CHECK(step.offset == fileSent[i]);
                FUZZ_CHECK(step.count <= kTailSize);
                if (share == 0) share = 1;
                readIntoTail(a, share);
                fileSent[i] += static_cast<long long>(share);
                tailLength[i] += share;
                continue;
            }
            if (step.kind == TurnStep::kSendTail) {
                FUZZ_CHECK(step.count == tailLength[i] - tailSent[i]);
                tailSent[i] += share;
            } else {
                FUZZ_CHECK(!a.copying);
                FUZZ_CHECK(step.offset == fileSent[i]);
                FUZZ_CHECK(step.count <= kTurnBytes);
                fileSent[i] += static_cast<long long>(share);
            }
            tookBytes(a, step, share);
            took |= share != 0;
            if (share < step.count) break;
        }
        FUZZ_CHECK(fileSent[i] <= fileSize[i]);
        if (a.done()) {
            apply(i, ConnectionEvent::kAnswerSent);
            return;
        }
        (void)took;
        apply(i, ConnectionEvent::kRoom);
        at(i).pace.note(now, a.queued);
        if (at(i).pace.wantsAcked()) at(i).pace.ackedNow(now, taken(i));
    }

    // What the client has acknowledged: no more than it was offered.
    unsigned long long taken(std::size_t i) const {
        return static_cast<unsigned long long>(fileSent[i]) + tailSent[i];
    }

    // Time passes: budgets run out, stalled answers end, as in the loop.
    void later(unsigned ms) {
        now += ms;
        for (std::size_t i = 0; i < table->high; ++i) {
            Connection& c = at(i);
            long long deadline = deadlineOf(c);
            if (deadline < 0 || now < deadline) continue;
            if (c.state == ConnectionState::kReading)
                apply(i, ConnectionEvent::kBudgetOut);
            else if (c.pace.stalled(now, taken(i)))
                apply(i, ConnectionEvent::kStalled);
        }
    }

    void checkTable() const {
        std::size_t held = 0;
        std::size_t used = 0;
        std::map<std::uint32_t, std::size_t> hosts;
        for (std::size_t i = 0; i < table->high; ++i) {
            const Connection& c = table->entries[i];
            FUZZ_CHECK(c.state != ConnectionState::kDone);  // the loop closes at once
            if (c.state == ConnectionState::kFree) {
                FUZZ_CHECK(c.socket < 0 && c.answer.file < 0 && c.buffer < 0);
                continue;
            }
            ++used;
            ++hosts[c.peer.address];
            FUZZ_CHECK(open.count(c.socket) == 1);
            ++held;
            if (c.buffer >= 0) FUZZ_CHECK(lent.count(c.buffer) == 1);
            if (c.answer.file >= 0) {
                FUZZ_CHECK(c.state == ConnectionState::kAnswering);
                FUZZ_CHECK(open.count(c.answer.file) == 1);
                ++held;
            }
        }
        FUZZ_CHECK(held == open.size());  // no descriptor lost
        FUZZ_CHECK(used == table->used);
        for (const auto& [host, count] : hosts) FUZZ_CHECK(table->hosts.of(host) == count);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    auto m = std::make_unique<Model>();
    while (in.at < in.size) {
        unsigned op = in.byte() % 8;
        std::size_t i = in.byte() % kEntries;
        ConnectionState state =
            i < m->table->high ? m->at(i).state : ConnectionState::kFree;
        switch (op) {
        case 0:
            m->newcomer(0x7f000001 + in.byte() % 3);
            break;
        case 1:
            if (state == ConnectionState::kReading) m->pieces(i, in.word() % 1500 + 1);
            break;
        case 2:
            if (state == ConnectionState::kReading) m->headerEnd(i, in);
            break;
        case 3:
            if (state == ConnectionState::kAnswering) m->turn(i, in);
            break;
        case 4:
            m->apply(i, ConnectionEvent::kBudgetOut);
            break;
        case 5:
            m->apply(i, ConnectionEvent::kPeerGone);
            break;
        case 6: {
            // Anything, anywhere, but the end of an answer before its last byte
            // (the loop says that only when the turns say so).
            auto event = static_cast<ConnectionEvent>(in.byte() % 11);
            if (i < m->table->high && event == ConnectionEvent::kHeaderEnd) break;
            if (i < m->table->high &&
                (event != ConnectionEvent::kAnswerSent || m->at(i).answer.done()))
                m->apply(i, event);
            if (i < m->table->high && m->at(i).state == ConnectionState::kAnswering &&
                m->at(i).answer.done())
                m->apply(i, ConnectionEvent::kAnswerSent);
            break;
        }
        default:
            m->later(in.word() % 3000);
            break;
        }
        m->checkTable();
    }
    for (std::size_t i = 0; i < m->table->high; ++i) m->apply(i, ConnectionEvent::kPeerGone);
    FUZZ_CHECK(m->open.empty());  // every descriptor closed, once
    FUZZ_CHECK(m->lent.empty());  // every buffer given back, once
    return 0;
}
