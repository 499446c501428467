/*
 * Passes row changes straight to the TaskStore behind the reference; the header only
 * forward-declares that class, so these calls need its full definition here.
 */
#include "nodejs/core/task_recorder.h"
#include "storage/task_store.h"

namespace Norvi {

void StoreTaskRows::UpdateTask(const TaskInfoPtr& task) { store.UpdateTask(task); }
void StoreTaskRows::RemoveTask(const TaskInfoPtr& task) { store.RemoveTask(task); }
void StoreTaskRows::AddItem(const TaskInfoPtr& item) { store.AddItem(item); }
void StoreTaskRows::UpdateItem(const TaskInfoPtr& item) { store.UpdateItem(item); }
void StoreTaskRows::RemoveItem(const TaskInfoPtr& item) { store.RemoveItem(item); }

}  // namespace Norvi
