// The doubly linked lists that the built-in loops thread through their event
// and timer records, so that destroying a record unlinks it in constant
// time: a map of tens of thousands of nodes makes and destroys that many
// events and timers at once. A record may sit in more than one list, each
// through its own pair of links.
#pragma once

namespace tvk::record_list {

// Puts `record` at the front of the list at `head`.
template <class Record, Record *Record::*Next = &Record::next,
          Record *Record::*Prev = &Record::prev>
void link_front(Record **head, Record *record) {
    record->*Prev = nullptr;
    record->*Next = *head;
    if (*head != nullptr) {
        (*head)->*Prev = record;
    }
    *head = record;
}

// Takes `record` out of the list at `head`, first moving the cursor of a
// pass in progress (when there is one) past it.
template <class Record, Record *Record::*Next = &Record::next,
          Record *Record::*Prev = &Record::prev>
void unlink(Record **head, Record **cursor, Record *record) {
    if (cursor != nullptr && *cursor == record) {
        *cursor = record->*Next;
    }
    if (record->*Prev != nullptr) {
        (record->*Prev)->*Next = record->*Next;
    } else {
        *head = record->*Next;
    }
    if (record->*Next != nullptr) {
        (record->*Next)->*Prev = record->*Prev;
    }
    record->*Next = nullptr;
    record->*Prev = nullptr;
}

}  // namespace tvk::record_list
