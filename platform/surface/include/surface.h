// The console's surfaces beyond its clicks: other ways to press its buttons
// (the session bus, OSC, a screen reader, a dropped file) and to see its
// state (those, and the buttons' tooltips). Every surface presses the same
// buttons through the same click, obeys the same greying and the same "no
// input while a box is open", and reports the same state. The program hands
// over one table of actions; the surfaces add no behaviour of their own.
#ifndef QV_SURFACE_H
#define QV_SURFACE_H

#include <cstddef>
#include <string>
#include <vector>

namespace qv::surface {

// One button of the main window, by the name the surfaces give it.
struct Action {
    const char* name;         // lower case, words joined by '-': "power-up"
    int controlId;            // the button's id in the main window
    const char* description;  // what the button does, in a few words, for the user
    int text = -1;            // the table's text that belongs to the button (its slot's file), or -1
    bool takesDrop = false;   // a file dropped on it answers the file prompt that its press opens
};

struct Table {
    const char* space;  // the surfaces' name for the program: OSC addresses are /space/name
    const Action* actions;
    std::size_t count;
    // Texts that belong to the state besides the buttons (the files the
    // slots hold, say), in a fixed order; null for none.
    std::vector<std::string> (*texts)();
};

// Registers the program's table; the table must live as long as the program.
// A program registers it once, before the application object starts.
void Register(const Table& table);

// Starts the surfaces: the main window's own (tooltips, descriptions,
// drops), the session bus where there is one, and OSC where the environment
// names a port. Called once, after the application object exists and before
// its windows run; does nothing without a registered table.
void Start();

}  // namespace qv::surface

#endif
