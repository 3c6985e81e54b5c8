/*
 * Links and unlinks entries of circular lists whose head is itself a ListEntry, so the ends need
 * no null case. Inserting, and removing from the head, first asserts the whole ring with
 * IsListCircular; RemoveEntryList gets no head and checks the two neighbours alone. An entry taken
 * out is left with null links.
 */
#include "nad/gsmlib/common/list.h"

#include <stddef.h>

#include "debug/OSW_debug.h"

static int IsNodeConnected(ListEntry* entry) {
    return entry->Flink->Blink == entry && entry->Blink->Flink == entry;
}

int IsListCircular(ListEntry* head) {
    if (head == NULL || head->Flink == NULL || head->Blink == NULL) {
        return 0;
    }
    if (head->Flink->Blink != head || head->Blink->Flink != head) {
        return 0;
    }
    ListEntry* prev = head;
    /* Comparing each Blink with the node just passed finds a break in either direction. An empty
       ring skips the loop and passes, as prev is still head. */
    for (ListEntry* e = head->Flink; e != head; e = e->Flink) {
        if (e == NULL || e->Blink != prev) {
            return 0;
        }
        prev = e;
    }
    return head->Blink == prev;
}

void _InsertTailList(ListEntry* head, ListEntry* entry) {
    OSW_ASSERT(IsListCircular(head));
    OSW_ASSERT(entry != head->Blink);
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
    OSW_ASSERT(IsNodeConnected(entry));
}

void _AddTailList(ListEntry* head, ListEntry* entry) {
    _InsertTailList(head, entry);
}

void _InsertHeadList(ListEntry* head, ListEntry* entry) {
    OSW_ASSERT(IsListCircular(head));
    OSW_ASSERT(entry != head->Flink);
    entry->Flink = head->Flink;
    entry->Blink = head;
    head->Flink->Blink = entry;
    head->Flink = entry;
    OSW_ASSERT(IsNodeConnected(entry));
}

ListEntry* _RemoveHeadList(ListEntry* head) {
    OSW_ASSERT(IsListCircular(head));
    ListEntry* first = head->Flink;
    OSW_ASSERT(first != head);
    first->Flink->Blink = head;
    head->Flink = first->Flink;
    first->Flink = first->Blink = NULL;
    return first;
}

void RemoveEntryList(ListEntry* entry) {
    OSW_ASSERT(IsNodeConnected(entry));
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    entry->Flink = entry->Blink = NULL;
}

int IsNodeOnList(ListEntry* head, ListEntry* entry) {
    OSW_ASSERT(IsListCircular(head));
    for (ListEntry* e = head->Flink; e != head; e = e->Flink) {
        if (e == entry) {
            return 1;
        }
    }
    return 0;
}

void MoveList(ListEntry* dst, ListEntry* src) {
    OSW_ASSERT(IsListCircular(src));
    OSW_ASSERT(IsListCircular(dst));
    /* Taking from the front and adding at the back keeps the order: A in dst and B, C in src end
       as A, B, C. */
    while (!IsListEmpty(src)) {
        _InsertTailList(dst, _RemoveHeadList(src));
    }
}
