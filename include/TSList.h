// TSList<FRAME_DESC>: named thread-safe intrusive queue of frame descriptors. The links live in the
// descriptors' embedded nodes, so no operation allocates; one descriptor may sit in up to eight lists.
//
// Threads: any thread may push or pop. The list's recursive lock guards head, tail and the links of
// the nodes it holds; `clear` holds it across its pops. The count is atomic so that pollers and
// producers read it without the lock. A descriptor's free-node mask is shared with the other lists
// that hold it and is therefore changed atomically by the descriptor itself (FRAME_DESC::ClaimListNode
// / ReturnListNode), not under this lock. Holder bits are never touched here.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "FrameDesc.h"

template <typename T>
class TSList
{
public:
    using Node = FRAME_LIST_NODE;

    explicit TSList(const char* name = "", void* owner = nullptr) : m_owner(owner)
    {
        std::memset(m_name, 0, sizeof(m_name));
        if (name)
            std::strncpy(m_name, name, sizeof(m_name) - 1);
        m_count.store(0, std::memory_order_seq_cst);
    }
    TSList(const TSList&) = delete;
    TSList& operator=(const TSList&) = delete;

    // PushBack's answer when F already sits in eight lists (F is then not linked): the caller's
    // fault, which the caller reports.
    static constexpr int32_t PUSH_REFUSED = -1;

    // Appends F and returns the count the list had before it. The count is taken inside the lock,
    // so a producer that sees 0 knows it made the list non-empty and must wake the consumer; a count
    // read apart from the push could miss a consumer that emptied the list in between.
    int32_t PushBack(T* frame)
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        Node* node = Claim(frame);
        if (!node)
            return PUSH_REFUSED;
        LinkBack(node);
        return m_count.fetch_add(1);
    }

    // Places F before the first descriptor whose frame number is later than F's (signed 64-bit
    // difference), so equal numbers keep arrival order; appends when there is none.
    bool InsertOrdered(T* frame)
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        Node* node = Claim(frame);
        if (!node)
            return false;
        Node* before = m_head;
        while (before && static_cast<int64_t>(before->owner->frameNumber - frame->frameNumber) <= 0)
            before = before->next;
        if (before)
        {
            node->next = before;
            node->previous = before->previous;
            if (before->previous)
                before->previous->next = node;
            else
                m_head = node;
            before->previous = node;
        }
        else
        {
            LinkBack(node);
        }
        m_count.fetch_add(1);
        return true;
    }

    // Removes and returns the first descriptor, or null when the list is empty.
    T* PopFront()
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return UnlinkHead();
    }

    // Removes and returns the first descriptor only when its frame number is `frameNumber`.
    T* PopFrontIf(uint64_t frameNumber)
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_head || m_head->owner->frameNumber != frameNumber)
            return nullptr;
        return UnlinkHead();
    }

    // Unlinks every descriptor; nothing is released or freed.
    void clear()
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        while (PopFront())
        {}
    }

    int32_t Count() const { return m_count.load(); }
    const char* Name() const { return m_name; }
    void* Owner() const { return m_owner; }

    // The first descriptor without removing it: for a list's only consumer, which decides before it
    // takes (the head stays the head until it pops it), and for checks in tests.
    T* PeekFront()
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_head ? m_head->owner : nullptr;
    }

private:
    Node* Claim(T* frame)
    {
        const int k = frame->ClaimListNode();
        if (k < 0)
            return nullptr;
        Node* node = &frame->nodes[k];
        node->list = this;
        frame->nodeValues[k] = 0;
        return node;
    }

    void LinkBack(Node* node)
    {
        node->previous = m_tail;
        node->next = nullptr;
        if (m_tail)
            m_tail->next = node;
        else
            m_head = node;
        m_tail = node;
    }

    T* UnlinkHead()
    {
        Node* node = m_head;
        if (!node)
            return nullptr;
        m_head = node->next;
        if (m_head)
            m_head->previous = nullptr;
        else
            m_tail = nullptr;
        node->previous = nullptr;
        node->next = nullptr;
        node->list = nullptr;
        T* frame = node->owner;
        frame->ReturnListNode(static_cast<unsigned>(node - frame->nodes));
        m_count.fetch_sub(1);
        return frame;
    }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    std::atomic<int32_t> m_count;
    std::recursive_mutex m_lock;
    char m_name[64];
    void* m_owner;
};
