#pragma once

#include <memory>

#include "kde/kde_connection.h"
#include "platform/accessibility.h"
#include "platform/desktop.h"
#include "platform/pointer_position.h"

namespace halvorine::kde {

using halvorine::PointerPosition;

// Trust on KDE: KWin offers its fake input to this program (a desktop file names it) and has
// taken its authentication. There is no dialog to show for a prompt.
std::unique_ptr<Accessibility> makeKdeAccessibility(Connection& connection);
// Input through KWin's fake input over `connection`; the pointer's moves are recorded in
// `position`.
std::unique_ptr<Desktop> makeKdeDesktop(Connection& connection,
                                        std::shared_ptr<PointerPosition> position);

}  // namespace halvorine::kde
