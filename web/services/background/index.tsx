// The main window's background services, in the two units the app shell mounts
// inside the source services provider.
import { AutoCheckScheduler } from "../validation/AutoCheckScheduler";
import { LastCheckRestore } from "../validation/lastCheck";
import { FinalDraftChangeListener, ScrivenerChangeListener } from "./changeListeners";
import { FindingNoticeService } from "./notices";
import { ResendFailedSyncs } from "./resend";
import { StatusPublisher } from "./status";
import { BackgroundSweep } from "./sweep";

export function SourceChangeServices() {
  return (
    <>
      <FinalDraftChangeListener />
      <ScrivenerChangeListener />
      <AutoCheckScheduler />
      <BackgroundSweep />
      <ResendFailedSyncs />
      <LastCheckRestore />
    </>
  );
}

export function StatusAndNoticeServices() {
  return (
    <>
      <StatusPublisher />
      <FindingNoticeService />
    </>
  );
}
