#ifndef TIDEMARK_GUI_CUSTOMURLEDIT_H
#define TIDEMARK_GUI_CUSTOMURLEDIT_H

// The address box of page 1: an edit box whose button ("Check url") runs a
// function given by its owner.

#include <boost/function.hpp>

#include "platform/widgets/browse_edit.hpp"

class CCustomUrlEdit : public platform::browse_edit {
    Q_OBJECT
public:
    CCustomUrlEdit(QWidget* parent, const boost::function<void()>& onBrowse);

protected:
    void OnBrowse() override;
    void OnChangeLayout() override;

private:
    boost::function<void()> m_onBrowse;
};

#endif
