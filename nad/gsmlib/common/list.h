/* Circular doubly linked lists with consistency assertions. */
#ifndef GSM_LIST_H
#define GSM_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Serves both as the head and as an entry; the list functions link entries but do not allocate or
   free them. */
typedef struct _ListEntry {
    struct _ListEntry* Flink;
    struct _ListEntry* Blink;
} ListEntry;

/* Needed before any other list call: a zeroed head has null links and fails IsListCircular. */
#define InitializeListHead(head) ((head)->Flink = (head)->Blink = (head))
#define IsListEmpty(head) ((head)->Flink == (head))

void _InsertTailList(ListEntry* head, ListEntry* entry);
void _AddTailList(ListEntry* head, ListEntry* entry);
void _InsertHeadList(ListEntry* head, ListEntry* entry);
ListEntry* _RemoveHeadList(ListEntry* head);
void RemoveEntryList(ListEntry* entry);
int IsNodeOnList(ListEntry* head, ListEntry* entry);
void MoveList(ListEntry* dst, ListEntry* src);
int IsListCircular(ListEntry* head);

#ifdef __cplusplus
}
#endif

#endif
