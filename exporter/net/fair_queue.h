// Work that waits in turn for a scarce server, shared by its clients whatever their number of
// requests: the server takes the next item round-robin over the client blocks that wait, within
// the block round-robin over its clients, and a client's own items first come, first served.
// A block that floods from many clients, or a client from many connections, so moves every
// other block's and every other client's next item no further back than one turn of each.
// Not thread-safe: the owner holds its lock around every call.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <utility>

#include "listen.h"

template <class Item>
class FairQueue {
   public:
    // Appends item to client's line, client being one of block.
    void push(const ClientKey& block, const ClientKey& client, Item item) {
        Block* b = find(blocks_, block);
        if (b == nullptr) b = &blocks_.emplace_back(Block{block, {}});
        Client* c = find(b->clients, client);
        if (c == nullptr) c = &b->clients.emplace_back(Client{client, {}});
        c->items.push_back(std::move(item));
        ++size_;
    }

    // The next item in turn, which leaves the queue. Precondition: !empty().
    Item pop() {
        assert(size_ > 0);
        Block& b = blocks_.front();
        Client& c = b.clients.front();
        Item item = std::move(c.items.front());
        c.items.pop_front();
        --size_;
        // The client goes to the back of its block's turn, the block to the back of all.
        if (!c.items.empty()) b.clients.push_back(std::move(c));
        b.clients.pop_front();
        if (!b.clients.empty()) blocks_.push_back(std::move(b));
        blocks_.pop_front();
        return item;
    }

    // Hands each item for which leaves(item) holds, from the front of each client's line, to
    // out(item) and drops it; the items behind the first that stays are not looked at. The
    // turn order of what is left is kept.
    template <class Leaves, class Out>
    void take_front_while(Leaves leaves, Out out) {
        for (Block& b : blocks_) {
            for (Client& c : b.clients)
                while (!c.items.empty() && leaves(c.items.front())) {
                    out(std::move(c.items.front()));
                    c.items.pop_front();
                    --size_;
                }
            std::erase_if(b.clients, [](const Client& c) { return c.items.empty(); });
        }
        std::erase_if(blocks_, [](const Block& b) { return b.clients.empty(); });
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

   private:
    struct Client {
        ClientKey key;
        std::deque<Item> items;
    };
    struct Block {
        ClientKey key;
        std::deque<Client> clients;  // those with items, the next in turn first
    };
    template <class Line>
    static auto find(std::deque<Line>& lines, const ClientKey& key) -> Line* {
        for (Line& l : lines)
            if (l.key == key) return &l;
        return nullptr;
    }

    std::deque<Block> blocks_;  // those with items, the next in turn first
    std::size_t size_ = 0;
};
