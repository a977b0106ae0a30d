/*
 * Lookup and execution for the list-backed command bar classes.
 */
#include "platform/office/office.h"

#include "base/text.h"

std::shared_ptr<CommandBarControl> ListControls::item(int index)
{
    // Indexes from 1: item(1) is controls_[0]; 0 or past count gives null.
    if (index < 1 || index > count())
        return nullptr;
    return controls_[size_t(index - 1)];
}

void ActionControl::execute()
{
    if (action_)
        action_();
}

std::shared_ptr<CommandBarControls> ActionControl::controls()
{
    return type_ == msoControlPopup ? children_ : nullptr;
}

std::shared_ptr<CommandBar> ListBars::item(std::u16string_view name)
{
    for (const auto& [barName, bar] : bars_)
        if (equalsNoCase(barName, name))
            return bar;
    return nullptr;
}
