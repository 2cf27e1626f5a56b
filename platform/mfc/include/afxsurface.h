// What the window layer offers the console's other surfaces (a file dropped
// on a button, a screen reader) beyond its handles. Not for the program.
#ifndef QV_AFXSURFACE_H
#define QV_AFXSURFACE_H

#include <string>

namespace qv {

// The next open or save prompt (CFileDialog::DoModal) ends at once, without
// showing, as if the user had chosen `path` (the file system's bytes): the
// same result and the same effect on the current directory. One prompt
// only; an empty path takes a pending answer back.
void AnswerNextPrompt(const std::string& path);

// The application's name as assistive tools read it (the accessible tree's
// root). Qt's application name stays the application id, and Qt's display
// name stays unset, since the window system would append it to titles.
void SetApplicationDisplayName(const char* name);

}  // namespace qv

#endif
