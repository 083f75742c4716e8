// The Account section: sign in (browser or access key), see who is signed in, sign out.
import { CircleAlert, Copy, LoaderCircle, LogIn, LogOut } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useAccountActions } from "../services/account/actions";
import { SIGN_IN_KEPT_TEXT, useSignInKept } from "../services/account/bootstrap";
import { useCompanion } from "../state/store";
import { Button } from "../ui/button";
import { Input } from "../ui/input";

export const ACCOUNT_HEADING_ID = "settings-account";

export function AccountPanel() {
  const token = useCompanion((s) => s.token);
  const profile = useCompanion((s) => s.userProfile);
  const actions = useAccountActions();
  const kept = useSignInKept();
  const headingRef = useRef<HTMLHeadingElement>(null);
  const previousToken = useRef(token);

  // The moment of sign-in moves keyboard focus to the heading of the signed-in form.
  useEffect(() => {
    if (!previousToken.current && token) headingRef.current?.focus();
    previousToken.current = token;
  }, [token]);

  return (
    <section aria-labelledby={ACCOUNT_HEADING_ID} className="flex flex-col gap-3">
      <h2 id={ACCOUNT_HEADING_ID} ref={headingRef} tabIndex={-1} className="text-base font-semibold outline-none">
        Account
      </h2>
      {token ? (
        <SignedIn profile={profile} onSignOut={() => void actions.signOut()} />
      ) : kept ? (
        <p role="status" className="text-sm text-muted-foreground">
          {SIGN_IN_KEPT_TEXT}
        </p>
      ) : (
        <SignedOut actions={actions} />
      )}
    </section>
  );
}

function SignedIn({ profile, onSignOut }: { profile: { email: string; name: string } | null; onSignOut: () => void }) {
  return (
    <div className="flex items-center justify-between gap-3">
      {profile ? (
        <p className="flex min-w-0 flex-col text-sm">
          <strong className="truncate font-semibold" data-testid="account-name">
            {profile.name}
          </strong>
          <span className="truncate text-muted-foreground" data-testid="account-email">
            {profile.email}
          </span>
        </p>
      ) : (
        <p className="text-sm text-muted-foreground">Signed in with an access key</p>
      )}
      <Button variant="outline" size="sm" onClick={onSignOut}>
        <LogOut aria-hidden="true" />
        Sign out
      </Button>
    </div>
  );
}

function SignedOut({ actions }: { actions: ReturnType<typeof useAccountActions> }) {
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [key, setKey] = useState("");
  const advancedId = useId();
  const trimmed = key.trim();
  // A browser that could not be opened is waited for no longer: the sign-in goes on through the link.
  const waitingForBrowser = actions.isLoading && !actions.error;

  return (
    <div className="flex flex-col gap-3">
      {actions.error && (
        <p className="flex items-start gap-2 text-sm text-destructive">
          <CircleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          <span>{actions.error}</span>
        </p>
      )}
      <Button className="w-full" disabled={actions.isLoading} onClick={() => void actions.startOAuthFlow()}>
        {waitingForBrowser ? <LoaderCircle aria-hidden="true" className="animate-spin" /> : <LogIn aria-hidden="true" />}
        {waitingForBrowser ? "Waiting for your browser" : "Sign in with Quillory"}
      </Button>
      {actions.isLoading && (
        <div className="flex flex-col items-start gap-2">
          <p role="status" aria-live="polite" className="text-sm text-muted-foreground">
            Finish signing in in your browser. Your account appears here when it's done.
          </p>
          {actions.signInLink && <SignInLink link={actions.signInLink} />}
          {actions.awaitingBrowser && (
            <Button variant="ghost" size="sm" onClick={() => actions.cancelOAuthFlow()}>
              Cancel sign-in
            </Button>
          )}
        </div>
      )}
      <Button
        variant="link"
        size="sm"
        className="self-start px-0 underline"
        aria-expanded={advancedOpen}
        aria-controls={advancedId}
        onClick={() => setAdvancedOpen((open) => !open)}
      >
        Advanced
      </Button>
      {advancedOpen && (
        <form
          id={advancedId}
          className="flex flex-col gap-2"
          onSubmit={(event) => {
            event.preventDefault();
            if (!trimmed) return;
            setKey("");
            void actions.connectManualToken(trimmed);
          }}
        >
          <p className="text-sm text-muted-foreground">If Quillory gave you an access key, paste it here instead of signing in.</p>
          <Input
            type="password"
            placeholder="Paste your access key"
            aria-label="Access key"
            autoComplete="off"
            value={key}
            onChange={(event) => setKey(event.target.value)}
          />
          <Button type="submit" variant="outline" size="sm" className="w-full" disabled={!trimmed}>
            Connect
          </Button>
        </form>
      )}
    </div>
  );
}

const LINK_COPY_TEXTS = {
  copied: "Link copied. Paste it into your browser's address bar.",
  failed: "Couldn't copy. Select the link above and copy it yourself.",
} as const;

/** The pending sign-in's address, for a browser that did not open: shown whole, selectable, and copied on request. */
function SignInLink({ link }: { link: string }) {
  const [copied, setCopied] = useState<keyof typeof LINK_COPY_TEXTS | null>(null);
  const fieldId = useId();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(link);
      setCopied("copied");
    } catch {
      setCopied("failed");
    }
  };
  return (
    <div className="flex w-full flex-col gap-2">
      <label htmlFor={fieldId} className="text-sm">
        Browser didn't open? Copy this sign-in link into your browser:
      </label>
      <Input id={fieldId} readOnly value={link} onFocus={(event) => event.currentTarget.select()} />
      <Button variant="outline" size="sm" className="self-start" onClick={() => void copy()}>
        <Copy aria-hidden="true" />
        Copy link
      </Button>
      <p role="status" className="text-xs text-muted-foreground">
        {copied ? LINK_COPY_TEXTS[copied] : null}
      </p>
    </div>
  );
}
