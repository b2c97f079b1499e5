#include "app/QMTableView.h"

#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStyledItemDelegate>

namespace app {

namespace {

// Fills a title editor with the row's title once, when it opens. The view hands an open editor
// the model's value again at every change of its row alone (a refresh landing changes the row's
// contents, not its title), which would put the old title back over what the user typed.
class TitleDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    static constexpr const char* kFilled = "quillmereTitleFilled";
    if (editor->property(kFilled).toBool()) return;
    QStyledItemDelegate::setEditorData(editor, index);
    editor->setProperty(kFilled, true);
  }
};

}  // namespace

QMTableView::QMTableView(QWidget* parent) : QListView(parent) {
  setItemDelegate(new TitleDelegate(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // A press on the row already selected starts the rename; the preview row refuses the edit
  // through its item flags.
  setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setAccessibleName(tr("Hostfiles"));
  // Every row is one line of the same font: laying the rows out then needs no size of each, so a
  // row added to thousands costs no pass over them all.
  setUniformItemSizes(true);
}

void QMTableView::commitOpenEditor() {
  if (state() != QAbstractItemView::EditingState) return;
  QWidget* editor = indexWidget(currentIndex());
  if (!editor) return;
  commitData(editor);
  closeEditor(editor, QAbstractItemDelegate::NoHint);
}

QMenu* QMTableView::contextMenuAt(const QPoint& position) {
  const QModelIndex index = indexAt(position);
  if (!index.isValid()) return menuForBlank_;
  if (selectionModel()) {
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  return index.row() == 0 ? menuForBlank_ : menuForGroup_;
}

void QMTableView::mousePressEvent(QMouseEvent* event) {
  // Control alone counts; with Shift, Alt or Meta added the press is an ordinary one.
  const bool controlAlone = event->modifiers() == Qt::ControlModifier && event->button() == Qt::LeftButton;
  if (controlAlone) {
    popUpContextMenu(event->position().toPoint());
    event->accept();
    return;
  }
  QListView::mousePressEvent(event);
}

void QMTableView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Delete)) {
    emit deleteRequested();
    event->accept();
    return;
  }
  QListView::keyPressEvent(event);
}

void QMTableView::contextMenuEvent(QContextMenuEvent* event) {
  popUpContextMenu(event->pos());
  event->accept();
}

void QMTableView::popUpContextMenu(const QPoint& position) {
  QMenu* menu = contextMenuAt(position);
  if (menu) menu->popup(viewport()->mapToGlobal(position));
}

}  // namespace app
