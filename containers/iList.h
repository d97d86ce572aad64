// iList<T>: a doubly linked list with public fields and a built-in cursor.
//
// The list owns its nodes; each node holds the list's own copy of an element.
// Walking, inserting in the middle and removing the node under the cursor all
// go through the one cursor field `current`, so a walk changes the list's state
// and one list supports one walk at a time. A nested walk must use the static
// helper Advance() or follow the raw `next`/`prev` links.
//
// Cursor states: none (before the first node), on a node, or on the last node
// after GetNext() has reported the end by returning none.
//
// Allocation failure propagates as std::bad_alloc. Every node is allocated and
// its element constructed before anything is linked, so a failed add leaves the
// list exactly as it was.
//
// Memory (iNodeAllocator.h): unless its element type recycles nodes, a list
// takes its nodes from blocks of its own, each a single allocation, growing
// with the list up to kMaxBlockBytes (64 KiB) a block (Reserve() makes one
// block of a known size). A node removed by itself is reused by the list's next add;
// the blocks go back to the heap when the list is emptied (RemoveAll(), or
// removing its last node) or destroyed. Nodes never move between lists, so
// this is invisible to users, apart from where the nodes lie.
//
// Not thread-safe: even a read-only walk through GetNext() writes `current`.

#ifndef CONTAINERS_ILIST_H_
#define CONTAINERS_ILIST_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "iNodeAllocator.h"

// Node memory a list keeps for later is poisoned for AddressSanitizer, so a
// use after removal is still reported as one.
#if defined(__SANITIZE_ADDRESS__)
#define PF_LIST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PF_LIST_ASAN 1
#endif
#endif
#if defined(PF_LIST_ASAN)
#include <sanitizer/asan_interface.h>
#define PF_POISON_NODE(p, n) __asan_poison_memory_region((p), (n))
#define PF_UNPOISON_NODE(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define PF_POISON_NODE(p, n) ((void)(p), (void)(n))
#define PF_UNPOISON_NODE(p, n) ((void)(p), (void)(n))
#endif

namespace placefinder {

template <typename T>
struct iListNode {
  T value;
  iListNode* next;
  iListNode* prev;
};

template <typename T>
class iListRefill;

template <typename T>
class iList {
 public:
  using Node = iListNode<T>;

  int32_t count = 0;        // number of nodes
  Node* head = nullptr;     // first node; none when empty
  Node* current = nullptr;  // the cursor; none means before the first node
  Node* tail = nullptr;     // last node; none when empty

  // The most a block of nodes takes when a growing list adds one: large
  // enough that a frame's detections take a few dozen blocks, small enough
  // to come from the heap rather than from a mapping of its own.
  static constexpr size_t kMaxBlockBytes = 65536;

  iList() = default;
  ~iList() { RemoveAll(); }

  // Lists are copied explicitly with AddList(); a list returned by value moves
  // its nodes over as TakeOver() does.
  iList(const iList&) = delete;
  iList& operator=(const iList&) = delete;
  iList(iList&& other) noexcept { TakeOver(other); }
  iList& operator=(iList&& other) noexcept { return TakeOver(other); }

  // Appends a copy of `value` at the tail and returns its node. The cursor is
  // unchanged.
  Node* AddTail(const T& value) { return LinkTail(NewNode(value)); }
  Node* AddTail(T&& value) { return LinkTail(NewNode(std::move(value))); }

  // Puts a copy of `value` just before `current` (at the head when `current`
  // is none) and returns its node. The cursor stays on the node after it.
  Node* InsertBefore(const T& value) { return LinkBefore(NewNode(value)); }
  Node* InsertBefore(T&& value) { return LinkBefore(NewNode(std::move(value))); }

  // Advances the cursor and returns the node it reaches. From none the cursor
  // goes to `head`. At the last node it returns none and stays there; it never
  // wraps.
  Node* GetNext() {
    if (current == nullptr) {
      current = head;
      return current;
    }
    if (current->next == nullptr) return nullptr;
    current = current->next;
    return current;
  }

  // Unlinks and frees `node` (none is ignored). `current` is not looked at:
  // the caller must not pass the node under the cursor (use RemoveCurrent()).
  void Remove(Node* node) {
    if (node == nullptr) return;
    if (node == head) {
      if (node == tail) tail = nullptr;
      head = node->next;
      if (head != nullptr) head->prev = nullptr;
    } else if (node == tail) {
      tail = node->prev;
      tail->next = nullptr;
    } else {
      node->prev->next = node->next;
      node->next->prev = node->prev;
    }
    DeleteNode(node);
    if (--count == 0) {
      if constexpr (kBlocks) ReleaseBlocks();
    }
  }

  // Removes the node under the cursor and moves the cursor to its successor
  // (none after removing the last node, so the next GetNext() starts over).
  void RemoveCurrent() {
    if (current == nullptr) return;
    Node* node = current;
    current = node->next;
    Remove(node);
  }

  // Frees every node. A recycling allocator gets them from the tail to the
  // head: it hands the last freed node out first, so the next list built
  // gets them back in the same memory order, head first.
  void RemoveAll() {
    if constexpr (kBlocks) {
      if constexpr (!std::is_trivially_destructible_v<T>) {
        for (Node* node = head; node != nullptr; node = node->next) node->value.~T();
      }
      ReleaseBlocks();
    } else {
      Node* node = tail;
      while (node != nullptr) {
        Node* prev = node->prev;
        DeleteNode(node);
        node = prev;
      }
    }
    count = 0;
    head = current = tail = nullptr;
  }

  // Makes room for `n` more nodes in one block, so that a list whose size is
  // known is built with one allocation. Nothing for element types that
  // recycle nodes. REQUIRES: n >= 0.
  void Reserve(int32_t n) {
    if constexpr (kBlocks) {
      if (n > 0 && (blocks_ == nullptr || blocks_->capacity - blocks_->used < n)) AddBlock(n);
    }
  }

  void Rewind() { current = nullptr; }

  // `node` must belong to this list, or be none.
  void SetCurrent(Node* node) { current = node; }

  // Returns the node at `position` and moves `position` on to its successor,
  // without touching any list's cursor. Returns none at the end.
  static Node* Advance(Node*& position) {
    Node* node = position;
    if (node == nullptr) return nullptr;
    position = node->next;
    return node;
  }
  // Accepts a pointer to the position as well; a null pointer yields none.
  static Node* Advance(Node** position) {
    return position == nullptr ? nullptr : Advance(*position);
  }

  // Appends a copy of every element of `other`, in order. `other` (and its
  // cursor) is unchanged. Appending a list to itself copies it once.
  iList& AddList(const iList& other) {
    Reserve(other.count);
    Node* position = other.head;
    for (int32_t left = other.count; left > 0; --left) AddTail(Advance(position)->value);
    return *this;
  }

  // Takes all of `other`'s nodes and its cursor as they are, and leaves
  // `other` empty. No node is copied. Nodes this list held before are freed
  // first, so none is lost; taking over a list from itself changes nothing.
  iList& TakeOver(iList& other) {
    if (this == &other) return *this;
    RemoveAll();
    count = other.count;
    head = other.head;
    current = other.current;
    tail = other.tail;
    other.count = 0;
    other.head = other.current = other.tail = nullptr;
    if constexpr (kBlocks) {
      blocks_ = other.blocks_;
      spare_ = other.spare_;
      other.blocks_ = nullptr;
      other.spare_ = nullptr;
    }
    return *this;
  }

 private:
  friend class iListRefill<T>;

  static constexpr bool kBlocks = iNodeAllocator<T>::kListBlocks;

  // A block of nodes taken from the heap at once; `capacity` nodes follow
  // the header, the first `used` of them handed out.
  struct Block {
    Block* next;  // the block made before this one
    int32_t capacity;
    int32_t used;
  };
  // A node's memory while it waits to be reused.
  struct Spare {
    Spare* next;
  };
  static_assert(alignof(Node) <= alignof(std::max_align_t), "nodes follow a block header");
  static constexpr size_t kHeaderBytes =
      (sizeof(Block) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
  // A growing list's first block holds four nodes, or one when four would
  // not fit in a block's limit; its largest holds as many as the limit
  // allows, at least one.
  static constexpr int32_t kMinBlockNodes = sizeof(Node) * 4 <= kMaxBlockBytes ? 4 : 1;
  static constexpr int32_t kMaxBlockNodes =
      std::max(kMinBlockNodes, static_cast<int32_t>(kMaxBlockBytes / sizeof(Node)));

  Block* blocks_ = nullptr;  // the newest first; only it hands out fresh nodes
  Spare* spare_ = nullptr;   // nodes removed one by one, reused first

  // Allocates a node and constructs its element; if the element's copy throws,
  // the memory is returned and nothing has been linked.
  template <typename V>
  Node* NewNode(V&& value) {
    void* memory = AllocateNode();
    try {
      return new (memory) Node{std::forward<V>(value), nullptr, nullptr};
    } catch (...) {
      FreeNode(memory);
      throw;
    }
  }

  void DeleteNode(Node* node) noexcept {
    node->~Node();
    FreeNode(node);
  }

  void* AllocateNode() {
    if constexpr (kBlocks) {
      if (spare_ != nullptr) {
        Spare* node = spare_;
        PF_UNPOISON_NODE(node, sizeof(Node));
        spare_ = node->next;
        return node;
      }
      // With no spare, every node of every block is in the list: a new block
      // as large as the list so far doubles its room, up to the limit.
      if (blocks_ == nullptr || blocks_->used == blocks_->capacity) {
        AddBlock(std::clamp(count, kMinBlockNodes, kMaxBlockNodes));
      }
      void* node = NodeOf(blocks_, blocks_->used++);
      PF_UNPOISON_NODE(node, sizeof(Node));
      return node;
    } else {
      return iNodeAllocator<T>::Allocate();
    }
  }

  void FreeNode(void* memory) noexcept {
    if constexpr (kBlocks) {
      spare_ = new (memory) Spare{spare_};
      PF_POISON_NODE(memory, sizeof(Node));
    } else {
      iNodeAllocator<T>::Free(memory);
    }
  }

  static void* NodeOf(Block* block, int32_t i) {
    return reinterpret_cast<char*>(block) + kHeaderBytes + static_cast<size_t>(i) * sizeof(Node);
  }

  // Makes a block of `capacity` nodes the one new nodes come from. The rest
  // of the previous block, if any, stays unused.
  void AddBlock(int32_t capacity) {
    const size_t bytes = kHeaderBytes + static_cast<size_t>(capacity) * sizeof(Node);
    Block* block = new (::operator new(bytes)) Block{blocks_, capacity, 0};
    PF_POISON_NODE(NodeOf(block, 0), bytes - kHeaderBytes);
    blocks_ = block;
  }

  // Gives every block back to the heap. REQUIRES: no node is in the list.
  void ReleaseBlocks() noexcept {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      PF_UNPOISON_NODE(NodeOf(blocks_, 0), static_cast<size_t>(blocks_->capacity) * sizeof(Node));
      ::operator delete(blocks_);
      blocks_ = next;
    }
    spare_ = nullptr;
  }

  Node* LinkTail(Node* node) {
    if (head == nullptr) head = node;
    if (tail != nullptr) {
      node->prev = tail;
      tail->next = node;
    }
    tail = node;
    ++count;
    return node;
  }

  Node* LinkBefore(Node* node) {
    if (head == nullptr) return LinkTail(node);
    if (current != nullptr) {
      node->prev = current->prev;
      if (node->prev != nullptr) node->prev->next = node;
      current->prev = node;
      node->next = current;
      if (current == head) head = node;
    } else {
      node->next = head;
      head->prev = node;
      head = node;
    }
    ++count;
    return node;
  }
};

// Builds a list anew in the nodes it already has. A list that is emptied and
// built again over and over (a frame's detections, tens of thousands of nodes
// a frame) would otherwise free every node and take each one back from the
// allocator, two passes over its memory; a refill writes each new element
// into the next of the old nodes, in their order, in one pass, and asks the
// allocator only once they are used up. The list is emptied when the refill
// starts, with its old nodes set aside as spares, and whatever spares are
// left when it ends are freed.
//
// While a refill is alive, the list is changed through the refill's AddTail()
// only. Elements are assigned into the spare nodes, so T must be assignable.
template <typename T>
class iListRefill {
 public:
  using Node = iListNode<T>;

  explicit iListRefill(iList<T>& list) : list_(list), spare_(list.head) {
    list.count = 0;
    list.head = list.current = list.tail = nullptr;
  }
  ~iListRefill() {
    while (spare_ != nullptr) {
      Node* next = spare_->next;
      list_.DeleteNode(spare_);
      spare_ = next;
    }
    if constexpr (iList<T>::kBlocks) {
      if (list_.count == 0) list_.ReleaseBlocks();
    }
  }
  iListRefill(const iListRefill&) = delete;
  iListRefill& operator=(const iListRefill&) = delete;

  // The number of nodes in the list so far.
  int32_t count() const { return list_.count; }

  // As iList::AddTail(): appends `value` and returns its node.
  Node* AddTail(const T& value) {
    if (spare_ == nullptr) return list_.AddTail(value);
    Node* node = spare_;
    node->value = value;  // if this throws, the node is still a spare
    spare_ = node->next;
    node->next = nullptr;
    node->prev = nullptr;
    return list_.LinkTail(node);
  }

 private:
  iList<T>& list_;
  Node* spare_;  // the old nodes not yet reused, linked by `next`
};

}  // namespace placefinder

// The templates above are parsed: their uses of the macros are expanded.
#undef PF_POISON_NODE
#undef PF_UNPOISON_NODE
#undef PF_LIST_ASAN

#endif  // CONTAINERS_ILIST_H_
