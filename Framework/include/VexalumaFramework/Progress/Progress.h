#pragma once
// Progress reporting and cancellation of long operations.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Vexaluma {

/// Receives the tasks of long operations and carries a cancel request to them. Usable as it is; a host
/// derives from it to show the tasks, and may cancel from any thread.
class Progress
{
public:
	struct TaskState
	{
		int id = 0;
		int numSteps = 0;
		int currentStep = 0;
		std::string description;
		bool ended = false;
	};

	/// One running task. Ends when destroyed (or moved over). A task without a Progress shows nothing and is
	/// never cancelled.
	class Task
	{
	public:
		Task();
		Task(Progress* progress, int numSteps, std::string description);
		Task(Task&& other) noexcept;
		Task& operator=(Task&& other) noexcept;
		Task(Task const&) = delete;
		Task& operator=(Task const&) = delete;
		~Task();

		void setNumSteps(int numSteps);
		int numSteps() const { return m_state.numSteps; }
		void setCurrentStep(int step);
		int currentStep() const { return m_state.currentStep; }
		void incrementStep(int n = 1);
		void setDescription(std::string description);
		std::string const& description() const { return m_state.description; }
		/// Reports the present state again.
		void update();
		/// True once the task's Progress has been cancelled.
		bool wasCanceled() const;
		/// Ends the task now (destruction does it otherwise).
		void end();
		Progress* progress() const { return m_progress; }

	private:
		Progress* m_progress = nullptr;
		TaskState m_state;
	};

	Progress() = default;
	Progress(Progress const&) = delete;
	Progress& operator=(Progress const&) = delete;
	virtual ~Progress();

	Task addTask(int numSteps, std::string const& description);

	void cancel();
	bool isCanceled() const { return m_canceled.load(); }
	void resetCancel();
	/// The tasks that have started and not ended, oldest first.
	std::vector<TaskState> activeTasks() const;

protected:
	/// Called on the thread that changes the task, outside the Progress's lock.
	virtual void onTaskStarted(TaskState const&) {}
	virtual void onTaskChanged(TaskState const&) {}
	virtual void onTaskEnded(TaskState const&) {}

private:
	int startTask(TaskState const& state);
	void changeTask(TaskState const& state);
	void endTask(TaskState const& state);

	std::atomic<bool> m_canceled{false};
	mutable std::mutex m_mutex;
	int m_nextId = 1;
	std::vector<TaskState> m_tasks;
};

} // namespace Vexaluma
