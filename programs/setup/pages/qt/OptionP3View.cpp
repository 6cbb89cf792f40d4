// Option page 3's window.
#include "OptionP3View.h"

#include <QAbstractButton>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_OptionP3View.h"

namespace {
namespace ID = OptionP3::ID;
}

// Connects the form to its model and shows or enables the fields that depend on other choices. The
// binding passes a click to the model first, then UpdateStates reads the outcome back from the
// model. That order holds because the binding connects its slots before this constructor adds its
// own.
OptionP3View::OptionP3View(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::OptionP3View), page_(std::make_unique<OptionP3::Page>()) {
    ui_->setupUi(this);
    setObjectName("id2100");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::BindGroup, "OptionP3.BindGroupLabel"},
                                {ID::BindAll, "OptionP3.BindAll"},
                                {ID::BindSpecific, "OptionP3.BindSpecificAddress"},
                                {ID::AttachOriginal, "OptionP3.AttachOriginal"},
                                {ID::NonDeliveryGroup, "OptionP3.NonDeliveryGroup"},
                                {ID::BounceBytesLabel, "OptionP3.BounceBytesLabel"},
                                {ID::MaxMessageSizeLabel, "OptionP3.MaxMessageSizeLabel"}},
                               "OptionP3.tab");
    binding_->onChanged = [this](int) { UpdateStates(); };
    // Both buttons are watched because either click can change whether the address field is
    // enabled.
    for (QAbstractButton* b :
         {static_cast<QAbstractButton*>(ui_->id2106), static_cast<QAbstractButton*>(ui_->id2107)})
        connect(b, &QAbstractButton::clicked, this, [this] { UpdateStates(); });
    connect(ui_->id2102, &QAbstractButton::clicked, this, [this] {
        UpdateStates();
        // Tested after UpdateStates, which may just have shown or hidden the field; focus moves
        // only when the field has appeared and can take typing.
        if (ui_->id2103->isVisible()) ui_->id2103->setFocus();
    });
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

OptionP3View::~OptionP3View() = default;

// Takes the states from the model, not from the buttons, so changes made by the logic are handled
// too.
void OptionP3View::UpdateStates() {
    ui_->id2108->setEnabled(page_->Enabled(ID::BindAddress));
    ui_->id2103->setVisible(page_->Visible(ID::BounceBytes));
    ui_->id2104->setVisible(page_->Visible(ID::BounceBytesLabel));
}

QString OptionP3View::TabText() const { return binding_->TabText(); }

void OptionP3View::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void OptionP3View::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
}
